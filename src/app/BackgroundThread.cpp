/*
 * Lowers the calling thread's scheduling priority so its work yields to the other threads. On
 * Windows the thread takes the below-normal priority. Elsewhere a thread under a real-time policy
 * is first moved to the normal policy, and on Linux the thread's own niceness is then raised by
 * ten. Any failure is written to standard error, and the thread keeps running as it was.
 */
#include "BackgroundThread.h"

#include <cstring>
#include <iostream>

#ifdef _WIN32

#include <windows.h>

void lowerThisThread()
{
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL))
        std::cerr << "Cannot lower the priority of the background thread: error " << GetLastError()
                  << std::endl;
}

#else

#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

void lowerThisThread()
{
    int policy = 0;
    sched_param param{};
    // pthread_getschedparam returns its error number instead of setting errno, so the message
    // below passes that number to strerror directly.
    int error = pthread_getschedparam(pthread_self(), &policy, &param);
    if (error == 0 && policy != SCHED_OTHER)
    {
        // The normal policy accepts only priority 0, so a real-time priority left in param would
        // make the call fail.
        param.sched_priority = 0;
        error = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    if (error != 0)
    {
        std::cerr << "Cannot give the background thread the normal policy: " << std::strerror(error)
                  << std::endl;
        return;
    }
#ifdef __linux__
    // On Linux a thread's niceness is its own: ten steps below the process.
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    // getpriority can return -1 as a real niceness, so errno is cleared first and tested
    // afterwards to tell a failure from that value.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, thread);
    // Niceness stops at 19: a thread at 5 goes to 15, and one at 12 goes to 19 instead of 22.
    if (errno == 0 && setpriority(PRIO_PROCESS, thread, nice + 10 > 19 ? 19 : nice + 10) == 0)
        return;
    std::cerr << "Cannot lower the priority of the background thread: " << std::strerror(errno) << std::endl;
#endif
}

#endif
