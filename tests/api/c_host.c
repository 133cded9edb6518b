/* A host written in C: includes the public header, links the library, and
 * checks the calls that need no client. Exit status 0 on success. */
#include "KestrumClient.h"

#include <stdio.h>

int main(void)
{
    const char* empty = RequestURL("");
    const char* none = RequestURL(NULL);
    if (empty == NULL || none == NULL || empty[0] != '\0' || none[0] != '\0')
    {
        fprintf(stderr, "RequestURL of an empty or null URL did not give an empty text\n");
        return 1;
    }
    StopKestrumClient(); /* no client was started: returns at once */
    printf("ok\n");
    return 0;
}
