// The child-process seam on Windows: CreateProcessW with CREATE_NO_WINDOW and an explicit list
// of inheritable handles, the child placed in a Job object of its own that kills it, and all it
// started, when the job's last handle closes.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_process_os.h"
#include "platform/child_process_win32.h"
#include "platform/mutex.h"
#include "platform/win32_text.h"

namespace vl_platform::child_process::os {

struct Process {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out = nullptr;  // the engine's end of the standard-output pipe, or null
  HANDLE err = nullptr;  // the engine's end of the standard-error pipe, or null
  bool waited = false;
};

namespace {

// Handles are made inheritable only for the moment of one CreateProcessW. Doing that under one
// lock keeps a second start in this process (a child of this seam, or the shell's open) from
// passing them on to its own child. It guards no member: what it keeps whole is the span from
// making the handles inheritable to making them private again.
Mutex inherit_lock;

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Quotes one argument so that the C runtime's parser gives it back unchanged: inside quotes,
// backslashes are literal except before a quote, where each one must be doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

[[noreturn]] void fail(DWORD code) { throw StartFailed(win32::describe_error(code)); }

// True when two variable names are the same to the system, which ignores letter case.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The environment block of a child that sets `variables`: the engine's own variables, without
// those of the same names, followed by them; each entry ends in a NUL, and one more NUL ends the
// block.
std::wstring environment_with(const std::map<std::string, std::string>& variables) {
  std::vector<std::pair<std::wstring, std::wstring>> set;
  for (const auto& [name, value] : variables) set.emplace_back(win32::widen(name), win32::widen(value));
  std::wstring block;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* p = own; *p != L'\0'; p += wcslen(p) + 1) {
      std::wstring_view entry = p;
      // Names such as "=C:" begin with "=": the name ends at the first "=" after its start.
      std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const auto& variable : set) replaced = replaced || same_name(name, variable.first);
      if (!replaced) {
        block += entry;
        block += L'\0';
      }
    }
    FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : set) {
    block += name + L"=" + value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

Process* start(const Command& command) {
  std::wstring program = command.program.native();
  std::wstring line;
  append_quoted(line, program);
  for (const auto& arg : command.args) append_quoted(line, win32::widen(arg));
  std::wstring folder = command.working_folder.native();
  // Without variables to set, the child inherits the environment as it is.
  std::wstring environment;
  if (!command.environment.empty()) environment = environment_with(command.environment);
  const bool read_stdout = command.standard_output == Output::pipe;

  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &plain, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) fail(GetLastError());
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  if ((read_stdout && !CreatePipe(&out_read, &out_write, &plain, 0)) ||
      (command.read_stderr && !CreatePipe(&err_read, &err_write, &plain, 0))) {
    DWORD code = GetLastError();
    close_handle(null_device);
    close_handle(out_read);
    close_handle(out_write);
    fail(code);
  }
  HANDLE child_err = command.read_stderr ? err_write : null_device;
  // No standard output at all is a null handle, as a parent without one passes on.
  HANDLE child_out = read_stdout                                      ? out_write
                     : command.standard_output == Output::null_device ? null_device
                                                                      : nullptr;

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job == nullptr || !SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                                 &limits, sizeof limits)) {
    DWORD code = GetLastError();
    close_handle(job);
    close_handle(null_device);
    close_handle(out_read);
    close_handle(out_write);
    close_handle(err_read);
    close_handle(err_write);
    fail(code);
  }

  // The child inherits exactly these handles and nothing else of the engine.
  std::vector<HANDLE> inherited{null_device};
  if (child_out != nullptr && child_out != null_device) inherited.push_back(child_out);
  if (child_err != null_device) inherited.push_back(child_err);
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = null_device;
  info.StartupInfo.hStdOutput = child_out;
  info.StartupInfo.hStdError = child_err;
  info.lpAttributeList = attributes;

  PROCESS_INFORMATION started{};
  DWORD code = 0;
  bool ok = InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) &&
            UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                      inherited.data(), inherited.size() * sizeof(HANDLE),
                                      nullptr, nullptr);
  if (ok) {
    MutexLock hold(inherit_lock);
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // Started suspended, so that it runs only once it is inside its job.
    ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        environment.empty() ? nullptr : environment.data(),
                        folder.empty() ? nullptr : folder.c_str(), &info.StartupInfo,
                        &started);
    if (!ok) code = GetLastError();
    for (HANDLE h : inherited) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  } else {
    code = GetLastError();
  }
  if (attributes != nullptr && list_size > 0) DeleteProcThreadAttributeList(attributes);
  close_handle(null_device);
  close_handle(out_write);
  close_handle(err_write);
  if (!ok) {
    close_handle(job);
    close_handle(out_read);
    close_handle(err_read);
    fail(code);
  }
  if (!AssignProcessToJobObject(job, started.hProcess)) {
    code = GetLastError();
    TerminateProcess(started.hProcess, 1);
    WaitForSingleObject(started.hProcess, INFINITE);
    close_handle(started.hThread);
    close_handle(started.hProcess);
    close_handle(job);
    close_handle(out_read);
    close_handle(err_read);
    fail(code);
  }
  ResumeThread(started.hThread);
  close_handle(started.hThread);

  auto* process = new Process;
  process->process = started.hProcess;
  process->job = job;
  process->out = out_read;
  process->err = err_read;
  return process;
}

std::size_t read(Process& process, Stream stream, char* buffer, std::size_t size) {
  HANDLE pipe = stream == Stream::output ? process.out : process.err;
  if (pipe == nullptr) return 0;
  DWORD got = 0;
  DWORD want = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
  // Blocks until the child writes; fails with a broken pipe once every writer is gone, which
  // a kill of the job guarantees.
  // A zero-byte write by the child reads as zero bytes with success; only a failure ends.
  do {
    if (!ReadFile(pipe, buffer, want, &got, nullptr)) return 0;
  } while (got == 0);
  return got;
}

std::int64_t pid(const Process& process) { return GetProcessId(process.process); }

std::optional<std::chrono::nanoseconds> cpu_time(Process& process) {
  // FILETIME counts 100-nanosecond intervals.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process.process, &created, &exited, &kernel, &user)) return std::nullopt;
  unsigned long long total = ticks(kernel) + ticks(user);
  // Wine counts hardly any of another process's time in GetProcessTimes, while it reports each
  // of its threads' times in full. The threads still running never add up to more than the
  // process's own total on Windows, so the larger of the two readings is the right one on both.
  DWORD pid = GetProcessId(process.process);
  HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (pid != 0 && threads != INVALID_HANDLE_VALUE) {
    unsigned long long sum = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(threads, &entry); more; more = Thread32Next(threads, &entry)) {
      if (entry.th32OwnerProcessID != pid) continue;
      HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
      if (thread == nullptr) continue;
      FILETIME t_created, t_exited, t_kernel, t_user;
      if (GetThreadTimes(thread, &t_created, &t_exited, &t_kernel, &t_user)) {
        sum += ticks(t_kernel) + ticks(t_user);
      }
      CloseHandle(thread);
    }
    if (sum > total) total = sum;
  }
  if (threads != INVALID_HANDLE_VALUE) CloseHandle(threads);
  return std::chrono::nanoseconds(static_cast<long long>(total * 100));
}

int wait(Process& process) {
  WaitForSingleObject(process.process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.process, &code);
  process.waited = true;
  return static_cast<int>(code);
}

void kill(Process& process) {
  // Ends the child and everything it started; harmless once they have ended.
  TerminateJobObject(process.job, 1);
}

void destroy(Process* process) {
  if (!process->waited) {
    kill(*process);
    wait(*process);
  }
  close_handle(process->out);
  close_handle(process->err);
  close_handle(process->process);
  close_handle(process->job);
  delete process;
}

}  // namespace vl_platform::child_process::os

namespace vl_platform::child_process {

bool keep_from_children(std::uintptr_t native_handle) {
  return SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace vl_platform::child_process

namespace vl_platform::child_process::windows {

void while_no_child_starts(const std::function<void()>& start) {
  MutexLock hold(os::inherit_lock);
  start();
}

}  // namespace vl_platform::child_process::windows
