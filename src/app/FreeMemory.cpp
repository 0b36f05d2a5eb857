#include "FreeMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void returnFreeMemory()
{
#if defined(__GLIBC__)
    // glibc keeps freed blocks in each thread's arena; only a trim gives the pages back.
    malloc_trim(0);
#endif
}
