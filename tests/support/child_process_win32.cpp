#include <windows.h>

#include <stdexcept>

#include "platform/win32_text.h"
#include "tests/support/child_process.h"
#include "tests/support/output_collector.h"

namespace vl_test {

using vl_platform::win32::narrow;
using vl_platform::win32::widen;

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  std::optional<int> exit_code;
  std::unique_ptr<OutputCollector> out;
  std::unique_ptr<OutputCollector> err;
};

namespace {

std::function<std::string()> reader(HANDLE h) {
  return [h]() -> std::string {
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      CloseHandle(h);
      return {};
    }
    return std::string(buffer, n);
  };
}

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  // The environment block: this process's variables, with the options' ones set or replaced.
  std::map<std::wstring, std::wstring> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry = p;
      auto eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.environment) {
    // Windows names are case-insensitive: drop any spelling of the same name first.
    for (auto it = env.begin(); it != env.end();) {
      if (_wcsicmp(it->first.c_str(), widen(name).c_str()) == 0) it = env.erase(it);
      else ++it;
    }
    env[widen(name)] = widen(value);
  }
  std::wstring env_block;
  for (const auto& [name, value] : env) env_block += name + L"=" + value + L'\0';
  env_block += L'\0';

  std::wstring command = quote(program.native());
  for (const auto& a : options.args) command += L" " + quote(widen(a));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = options.with_stdout ? out_write : nullptr;
  si.hStdError = err_write;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env_block.data(), nullptr,
                           &si, &pi);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!ok) {
    DWORD code = GetLastError();
    CloseHandle(out_read);
    CloseHandle(err_read);
    throw std::runtime_error("cannot start " + narrow(program.native()) + ": " +
                             vl_platform::win32::describe_error(code));
  }
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  impl_->pid = pi.dwProcessId;
  impl_->out = std::make_unique<OutputCollector>(reader(out_read));
  impl_->err = std::make_unique<OutputCollector>(reader(err_read));
}

ChildProcess::~ChildProcess() {
  kill();
  impl_->out.reset();
  impl_->err.reset();
  if (impl_->process) CloseHandle(impl_->process);
}

std::int64_t ChildProcess::pid() const { return impl_->pid; }

std::optional<std::string> ChildProcess::read_raw_line(std::chrono::milliseconds timeout) {
  return impl_->out->next_line(timeout);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto line = read_raw_line(timeout);
  if (!line) return line;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::string ChildProcess::stdout_text() { return impl_->out->all(); }
std::string ChildProcess::stderr_text() { return impl_->err->all(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (impl_->exit_code) return impl_->exit_code;
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->exit_code = static_cast<int>(code);
  // What the child wrote before it ended is read in full before anyone looks at it.
  impl_->out->wait_end(std::chrono::seconds(5));
  impl_->err->wait_end(std::chrono::seconds(5));
  return impl_->exit_code;
}

void ChildProcess::kill() {
  if (!impl_->process || impl_->exit_code) return;
  if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) TerminateProcess(impl_->process, 137);
  wait(std::chrono::milliseconds(10'000));
}

}  // namespace vl_test
