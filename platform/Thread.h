// Threads with names, so that a debugger, top -H or a crash report says which
// part of the launcher each one is (the thread map of docs/DESIGN.md names them).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace duskmere::platform {

// Starts a thread named name that runs fn. The system keeps at most 15 bytes of
// a name. A failure of fn ends the process, as with std::thread.
std::thread StartThread(std::string name, std::function<void()> fn);

// Names the calling thread; a name the system refuses is let go.
void NameThisThread(const std::string& name);

}  // namespace duskmere::platform
