// Hands a console control event to a running program the way Windows does: a new thread in that
// program running kernelbase's CtrlRoutine with the event. After a close Windows ends the program
// as soon as its handlers return, and so does this; Ctrl-C and Ctrl-Break leave it running.
// Under Wine this is how a test closes the console of a program that has no console window.
//
// Usage: console_event PROGRAM_PATH c|break|close
// Exit status 0 once the event was handed over (and, for a close, the program has ended).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tlhelp32.h>

namespace
{

int fail(const std::string& what)
{
    std::fprintf(stderr, "console_event: %s failed (error %lu)\n", what.c_str(), GetLastError());
    return 1;
}

// The first running process whose image is the given path, 0 when none is.
DWORD findProcess(const char* path)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    DWORD found = 0;
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry))
    {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        char image[MAX_PATH];
        DWORD size = sizeof(image);
        if (QueryFullProcessImageNameA(process, 0, image, &size) && _stricmp(image, path) == 0)
            found = entry.th32ProcessID;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

// Where kernelbase.dll is loaded in the process, or nullptr.
BYTE* kernelBaseIn(DWORD pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot == INVALID_HANDLE_VALUE)
        return nullptr;
    MODULEENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    BYTE* base = nullptr;
    for (BOOL more = Module32First(snapshot, &entry); more && !base; more = Module32Next(snapshot, &entry))
    {
        if (_stricmp(entry.szModule, "kernelbase.dll") == 0)
            base = entry.modBaseAddr;
    }
    CloseHandle(snapshot);
    return base;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: console_event PROGRAM_PATH c|break|close\n");
        return 2;
    }
    const std::string name = argv[2];
    DWORD event;
    if (name == "c")
        event = CTRL_C_EVENT;
    else if (name == "break")
        event = CTRL_BREAK_EVENT;
    else if (name == "close")
        event = CTRL_CLOSE_EVENT;
    else
    {
        std::fprintf(stderr, "console_event: unknown event %s\n", argv[2]);
        return 2;
    }

    const DWORD pid = findProcess(argv[1]);
    if (!pid)
        return fail(std::string("finding ") + argv[1]);
    HMODULE own = GetModuleHandleA("kernelbase.dll");
    FARPROC routine = own ? GetProcAddress(own, "CtrlRoutine") : nullptr;
    if (!routine)
        return fail("finding CtrlRoutine");
    BYTE* theirs = kernelBaseIn(pid);
    if (!theirs)
        return fail("finding kernelbase.dll in the program");
    auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        theirs + (reinterpret_cast<BYTE*>(routine) - reinterpret_cast<BYTE*>(own)));

    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_TERMINATE | SYNCHRONIZE,
                                 FALSE, pid);
    if (!process)
        return fail("opening the program");
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, start, reinterpret_cast<LPVOID>(ULONG_PTR{event}),
                                       0, nullptr);
    if (!thread)
        return fail("starting the handler thread");
    if (event == CTRL_CLOSE_EVENT)
    {
        // Windows waits for the handlers (a few seconds at most), then ends the program.
        if (WaitForSingleObject(thread, 30000) == WAIT_FAILED)
            return fail("waiting for the handlers");
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
            !TerminateProcess(process, STATUS_CONTROL_C_EXIT) &&
            WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
            return fail("ending the program");
    }
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
