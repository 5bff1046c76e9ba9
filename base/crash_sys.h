// What the crash report's shared part needs of each system's: all of it
// safe to call from a crash handler (no allocation, no locks).
#pragma once

namespace kv::crash {

// True for the first report only; a crash inside a report writes nothing more.
bool claim();
// Appends the text to the report file (nothing when none is open).
void put(const char* s);
// Appends "\nstack:\n" and the frames of the calling thread.
void putStack();
// Ends the process with code 2.
[[noreturn]] void exit();
// The std::terminate handler both systems install.
[[noreturn]] void onTerminate();

}  // namespace kv::crash
