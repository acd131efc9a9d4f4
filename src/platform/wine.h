// Telling which Linux process a Windows process under wine is.
//
// Under wine every Windows process is a Linux process of its own, but wine 8 tells a Windows
// program nothing of the Linux pid behind a Windows process id. What it does tell is the address
// of a thread's environment block (TEB), which lives in that process's own memory and holds the
// thread's Windows ids. So the question "is Windows process `win_pid` the Linux process `pid`?" is
// answered by reading `pid`'s memory at the TEB address that the Windows side reported: it holds
// its own address (NT_TIB.Self) and exactly that process and thread id (CLIENT_ID) only when it is
// that thread's TEB. No other process's TEB carries those ids while the thread lives, so a Windows
// process that the launcher did not start can never pass for one it did.
//
// Reading another process's memory takes ptrace access: the same user, and under Yama's
// ptrace_scope 1 an ancestor (the launcher is the parent of the clients it starts).
#pragma once

#include <cstdint>

namespace velmor::platform {

// Whether the thread environment block at `teb` in Linux process `pid` belongs to Windows thread
// `win_tid` of Windows process `win_pid` (x86-64 layout). False when the memory cannot be read.
bool wine_thread_in(std::uint32_t pid, std::uint64_t teb, std::uint32_t win_pid, std::uint32_t win_tid);

}  // namespace velmor::platform
