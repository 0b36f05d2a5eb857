#pragma once

// Tells the service manager about a change of state ("READY=1", "STOPPING=1") with one
// datagram to the socket named in $NOTIFY_SOCKET, as systemd's Type=notify expects.
// Without that variable, and off Linux, it does nothing: the server runs the same by hand.
// A failure is said on standard error, once for each different reason, and the server
// carries on: at worst systemd times the start out.
void notifyServiceManager(const char* state);
