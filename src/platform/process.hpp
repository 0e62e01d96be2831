#pragma once

#include <filesystem>
#include <string>

#include "asio.hpp"
#include "error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace kesta::platform {

#ifdef _WIN32
using PipeStream = asio::windows::stream_handle;
using NativePipe = HANDLE;
using ProcessHandle = HANDLE;
#else
using PipeStream = asio::posix::stream_descriptor;
using NativePipe = int;
using ProcessHandle = pid_t;
#endif

// A started connector: the program's ends of its standard input and output.
struct ChildProcess {
  NativePipe input;
  NativePipe output;
  ProcessHandle process;
};

// Starts a stored connector's entry file with standard input and output piped
// to the program, in the program's own working directory and environment.
// How a file is run follows its ending: a batch file through the command
// interpreter, a shell script through /bin/sh, a Python script through
// python3; anything else is executed itself. Fails with the operating
// system's text; on Windows, a pipe that could not be made (a named pipe
// there) is named before it.
//
// Standard error is inherited on POSIX. On Windows it goes into the pipe of
// standard output: the program, a windowed one, mostly has none to hand on,
// and the Windows Script Host, which runs the PowerPoint connector, says on a
// stream of its choosing why it refuses to run a script, which the program
// must read.
//
// The connector gets its three standard streams and nothing else of the
// program's: no socket of the remote control, no pipe of another connector,
// whichever thread opened them and however they are marked, so nothing the
// program opens needs marking of its own. Linux (glibc 2.34 and later)
// closes every other descriptor in the child, macOS keeps only the ones
// named, Windows lets the child inherit only the handles of those streams.
// Other POSIX systems close every descriptor open when the start begins; one
// that another thread opens meanwhile goes along unless it is close-on-exec.
Result<ChildProcess> start_process(const std::filesystem::path& entry_file);

// Makes a write to a pipe whose reader has gone (a connector that ended, a
// log reader that went away) fail with an error instead of ending the
// program. start_process does it before the first connector starts; the
// program does it first thing, for its diagnostic lines too. Windows has
// nothing to change: such a write only fails there.
void ignore_broken_pipes();

// Lets go of a started process without waiting for it or ending it. On POSIX
// it is reaped in the background once it ends, so it never lingers as a zombie.
void release_process(ProcessHandle process);

// The command line that runs a batch file through cmd.exe, in the system's own
// string type (UTF-16 on Windows), so that any path survives.
std::filesystem::path::string_type batch_command_line(const std::filesystem::path& batch_file);

// Writes what `pipe` takes of `data` at once, without waiting, and returns
// how much that was; a full pipe is no error. On Windows, whose pipes here
// are overlapped handles, it writes nothing and leaves everything to an
// asynchronous write.
std::size_t write_without_waiting(PipeStream& pipe, asio::const_buffer data, boost::system::error_code& error);

// Whether a failed pipe read means that the connector has closed its end of
// the pipe: Windows reports that as a broken pipe, not as end of file.
bool is_end_of_stream(const boost::system::error_code& error);

}  // namespace kesta::platform
