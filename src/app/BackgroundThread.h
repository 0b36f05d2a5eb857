#pragma once

// Called on a thread that does work no bot waits for (building whole-world answers again):
// it runs below the serving threads, so a bot's report is never kept waiting for it. Under
// a real-time policy (an operator's chrt) the thread takes the normal one; a failure is
// said on standard error and the thread runs as it was.
void lowerThisThread();
