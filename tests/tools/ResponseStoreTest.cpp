// The response store holds each text once: the object a change hands to the
// workers is the one the store serves, and one a fleet writer hands in is
// kept, not copied; a change of the text makes a new object with a new
// version, and the same text again changes nothing.
#include "ResponseStore.h"

#include <gtest/gtest.h>

TEST(ResponseStoreTest, EachTextIsHeldOnceByEveryHolder)
{
    CResponseStore store;
    const std::string big(40000, 'r');

    // From the response file, from a fetch, from a writer's own object.
    CResponseChanges file = store.SetFileResponses({{"http://a/file", big}});
    CResponseChanges fetched = store.SetFetched("http://a/fetched", big);
    const CResponsePtr own = store.Make(big);
    CResponseChanges shared = store.SetFileResponse("http://a/shared", own);
    for (const CResponseChanges* pChanges : {&file, &fetched, &shared})
    {
        ASSERT_EQ(1u, pChanges->size());
        const CResponseChange& change = pChanges->front();
        EXPECT_EQ(change.m_pResponse.get(), store.Find(change.m_strUrl)) << change.m_strUrl;
    }
    EXPECT_EQ(own.get(), store.Find("http://a/shared"));
    EXPECT_EQ(own.get(), store.FileResponse("http://a/shared"));
    // The store's tables and the change share one object: three holders.
    EXPECT_EQ(3, file.front().m_pResponse.use_count()) << "the file table, the merged view and the change";
    for (const CResponseChange& change : store.All())
        EXPECT_EQ(change.m_pResponse.get(), store.Find(change.m_strUrl));

    // The same text again: nothing changes, the object stays.
    const uint64_t version = store.Find("http://a/file")->m_nVersion;
    EXPECT_TRUE(store.SetFileResponse("http://a/file", big).empty());
    EXPECT_TRUE(store.SetFileResponse("http://a/shared", store.Make(big)).empty());
    EXPECT_EQ(own.get(), store.Find("http://a/shared"));
    EXPECT_TRUE(store.SetFileResponses({{"http://a/file", big}, {"http://a/shared", big}}).empty());
    EXPECT_EQ(own.get(), store.Find("http://a/shared"));
    EXPECT_EQ(version, store.Find("http://a/file")->m_nVersion);

    // Another text: a new object and version.
    CResponseChanges changed = store.SetFileResponse("http://a/file", "small");
    ASSERT_EQ(1u, changed.size());
    EXPECT_NE(version, changed.front().m_pResponse->m_nVersion);
    EXPECT_EQ("small", store.Find("http://a/file")->m_strText);

    // The file's entry over the fetched one and back, each the table's own object.
    store.SetFileResponse("http://a/fetched", "written");
    EXPECT_EQ(store.FileResponse("http://a/fetched"), store.Find("http://a/fetched"));
    CResponseChanges back = store.DropFileResponse("http://a/fetched");
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(big, back.front().m_pResponse->m_strText);
    EXPECT_EQ(fetched.front().m_pResponse.get(), back.front().m_pResponse.get());
}
