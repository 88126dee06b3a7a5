// The child-process seam: starting an outside program and following it to its end.
//
// A child is started from an argument list, never through a command shell, so no argument is
// ever interpreted as shell syntax. It runs in a chosen working folder, with the engine's
// environment and any variables the command sets, and with its standard input connected to the
// null device. Its standard output goes to the null device too, or to a pipe that the caller
// reads; its standard error is discarded the same way or connected to a pipe that the caller
// reads line by line (or as it comes). No console window is shown (Windows: CREATE_NO_WINDOW),
// and the child inherits no handle or descriptor of the engine other than those three
// (Windows: an explicit handle list; POSIX: every other descriptor is closed at exec). The
// desktop opener of the shell seam follows the same rule.
//
// A child never outlives the engine. On Windows every child runs in a Job object of its own
// whose last handle, held by the engine, kills the child and everything it started when it is
// closed, which the system does when the engine ends in any way. On Linux the child asks the
// kernel for SIGKILL when its parent thread ends (PR_SET_PDEATHSIG) and runs in a process group
// of its own, which a kill ends as a whole. Because that signal is tied to the thread, start a
// child on the thread that waits for it and that outlives it (the engine's worker thread).
//
// Reading blocks until the child writes or ends; nothing here polls. Limits are enforced by a
// watchdog thread that sleeps until the next deadline and, when it passes, kills the child (for
// the silence limit only once the child's processor time shows that it did no work meanwhile:
// /proc/<pid>/stat on Linux, GetProcessTimes on Windows).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vl_platform::child_process {

// The longest standard-error line handed to the caller, in bytes. A longer line is cut there and
// the rest of it, up to its line ending, is dropped, so that a child writing without line breaks
// cannot make the engine hold an unbounded amount of memory.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// Splits a byte stream into the lines that Child::read_line() hands out. A line ends at LF, at
// CR LF or at a lone CR, also when the LF of a CR LF arrives in a later piece; a last line
// without an ending is handed out once the stream has ended. A line longer than MAX_LINE_BYTES
// is cut there and the rest of it, up to its ending, dropped. Bytes pass through undecoded.
// How the stream is cut into pieces never changes the lines.
class LineSplitter {
 public:
  // Takes the next piece of the stream. The bytes are not copied: they must stay unchanged
  // until next() answers nothing. Call only when next() has answered nothing, and never after
  // finish().
  void feed(std::string_view piece);
  // Marks the end of the stream.
  void finish() { finished_ = true; }
  // The next whole line, without its ending; nothing when the bytes fed so far hold no further
  // line (feed more, or finish the stream).
  std::optional<std::string> next();
  // True once the stream has ended and every line has been handed out.
  bool done() const { return finished_ && pos_ == piece_.size() && !have_current_; }

 private:
  void take(std::string_view bytes);
  std::string hand_out();

  std::string_view piece_;
  std::size_t pos_ = 0;
  std::string current_;        // the line being assembled, at most MAX_LINE_BYTES
  bool have_current_ = false;  // some byte of a line has arrived since the last ending
  bool after_cr_ = false;      // the last ending was a CR whose LF may still come
  bool finished_ = false;      // the stream has ended
};

// Where the child's standard output goes.
enum class Output {
  null_device,  // discarded
  pipe,         // to a pipe that Child::read_stdout() reads
  // Nowhere: the child starts without a standard output, as a program does that its parent
  // started without one (on Windows a console program may then be given a console of its own,
  // which nobody reads). For tests of how a program copes with that.
  none,
};

struct Command {
  // The executable, started directly; it is never looked up on a search path.
  std::filesystem::path program;
  // The arguments after the program's own name, as UTF-8 texts. On Windows each one is quoted
  // by the C runtime's rules, so the child's argv receives them unchanged.
  std::vector<std::string> args;
  // The child's working folder; empty means the engine's own.
  std::filesystem::path working_folder;
  // Variables set for the child, each replacing a variable of the same name; the child inherits
  // every other variable of the engine. An empty value sets the variable to the empty text. On
  // Windows a name replaces the engine's variable of that name in any letter case, as the system
  // compares names.
  std::map<std::string, std::string> environment;
  // True: standard error is read through read_line() or read_stderr(). False: it goes to the
  // null device.
  bool read_stderr = false;
  // Where standard output goes.
  Output standard_output = Output::null_device;
  // Zero means no limit. After `time_limit` from the start, the child is killed.
  std::chrono::milliseconds time_limit{0};
  // Zero means no limit. When the child has for `silence_limit` neither written a line of
  // standard error (with read_stderr(), any bytes of it) nor used processor time (counted from
  // the start, then from each line or sign of work), it is killed: a silent child that computes
  // is working, one that is silent and idle is stuck. Processor time is looked at only when the
  // limit runs out, so a child that stops is killed between one and two limits after its last
  // work. The clock keeps running after the stream has ended, so a child that closes its
  // standard error and then hangs is caught too. Where the system cannot tell the processor
  // time, silence alone counts.
  std::chrono::milliseconds silence_limit{0};
};

// The system refused to start the child. what() is the system's own description of why.
class StartFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Killed {
  no,             // the child ended by itself
  time_limit,     // the seam killed it when `time_limit` passed
  silence_limit,  // the seam killed it when `silence_limit` passed without a line or work
  on_request,     // the caller killed it with Child::kill()
};

struct Exit {
  // The child's exit code. On POSIX a child ended by signal N reports 128 + N; on Windows an
  // exception code such as 0xC0000005 reads as a negative number.
  int code = 0;
  Killed killed = Killed::no;
};

// Keeps one socket or file of the engine, named by its native handle (a descriptor on POSIX, a
// HANDLE or SOCKET on Windows), from every process the engine starts: close-on-exec on POSIX,
// not inheritable on Windows, where Winsock makes every socket inheritable. A child of this seam
// gets only its own pipes either way; this covers the processes that the system starts on the
// engine's behalf (the application that the shell seam's open starts on Windows, whose
// inheritance the engine cannot choose). Call it where the socket or file is made, the
// server's listening socket and each accepted connection among them. Answers false when the
// system refused.
bool keep_from_children(std::uintptr_t native_handle);

class Child {
 public:
  // Starts the child. Throws StartFailed when the system refuses (missing file, no access, a
  // folder instead of a program, a working folder that does not exist).
  explicit Child(const Command& command);
  // A child that is still running is killed, and waited for, so nothing is left behind.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard error, without its ending. A line ends at LF, at CR LF or at a
  // lone CR; a last line without an ending is handed out too. The bytes are passed on as they
  // came, without decoding. Blocks until a whole line is there; answers nothing once the stream
  // has ended (at once when standard error is not read). Call from one thread only.
  std::optional<std::string> read_line();

  // The next bytes of standard error, as they came and in pieces of any size, for a caller that
  // keeps the stream whole rather than in lines. Blocks until some bytes are there; answers
  // nothing once the stream has ended or the child was killed (at once when standard error is
  // not read). A caller reads standard error with this or with read_line(), never with both,
  // and from one thread only.
  std::optional<std::string> read_stderr();

  // The next bytes of standard output, as they came and in pieces of any size, when it goes to
  // a pipe. Blocks until some bytes are there; answers nothing once the stream has ended or the
  // child was killed (at once when standard output is not on a pipe). Call from one thread only,
  // which may be another than the one that reads standard error and waits. wait() does not read
  // standard output: a caller that puts it on a pipe reads it to its end, since a child blocked
  // on a full pipe never ends.
  std::optional<std::string> read_stdout();

  // Waits until the child has ended, and answers how. Later calls answer the same. Call from
  // the thread that reads standard error, if any: whatever of it is left unread is read and
  // dropped first.
  Exit wait();

  // Kills the child and everything it started, at once; reading then ends and wait() answers
  // Killed::on_request unless a limit had killed it first. Safe from any thread, at any time,
  // also after the child has ended, and more than once.
  void kill();

  // The child's process id.
  std::int64_t pid() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vl_platform::child_process
