// fault-load RESPONSES SECONDS THREADS: a host of libKestrumClient.so whose
// THREADS threads share the URLs of the response file (URL, tab, response per
// line) and call RequestURL for each until every one returns its response, or
// SECONDS pass. Any non-empty text that is not the URL's response is a fault.
// Exit 0 when every URL was answered right; prints the counts on stderr.
//
// A URL first asked in the very second in which the client last built its URL
// list waits for the next change of the URL set; so once every thread has
// asked for each of its URLs, one more URL is asked at least a second later.
#include <KestrumClient.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: fault-load RESPONSES SECONDS THREADS\n");
        return 2;
    }
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
    {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
    std::atomic<unsigned long> calls{0}, wrong{0}, answered{0};
    std::atomic<unsigned> firstRoundsDone{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(
            [&, t]
            {
                std::vector<size_t> mine;
                bool firstRoundDone = false;
                for (size_t i = t; i < entries.size(); i += threads)
                    mine.push_back(i);
                while (!mine.empty() && std::chrono::steady_clock::now() < deadline)
                {
                    std::vector<size_t> left;
                    for (size_t i : mine)
                    {
                        const std::string got = RequestURL(entries[i].first.c_str());
                        ++calls;
                        if (got == entries[i].second)
                            ++answered;
                        else
                        {
                            if (!got.empty())
                            {
                                ++wrong;
                                std::fprintf(stderr, "wrong response for %s: '%s'\n",
                                             entries[i].first.c_str(), got.c_str());
                            }
                            left.push_back(i);
                        }
                    }
                    mine.swap(left);
                    if (!firstRoundDone)
                    {
                        firstRoundDone = true;
                        if (firstRoundsDone.fetch_add(1) + 1 == threads)
                        {
                            usleep(1100000);
                            RequestURL(("http://load.test/after-" + std::to_string(getpid())).c_str());
                        }
                    }
                    if (!mine.empty())
                        usleep(500000);
                }
            });
    for (std::thread& th : pool)
        th.join();
    StopKestrumClient();
    std::fprintf(stderr, "fault-load %d: %lu of %zu URLs answered right, %lu wrong texts, %lu calls\n",
                 static_cast<int>(getpid()), answered.load(), entries.size(), wrong.load(), calls.load());
    return answered == entries.size() && wrong == 0 ? 0 : 1;
}
