// The worker thread on Windows: it owns a single-threaded COM apartment, and the windows of that
// thread are answered while the worker waits for its next job.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/api.h"
#include "engine/api_test_support.h"
#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

const wchar_t* const WINDOW_CLASS = L"VelloraWorkerApartmentTest";

UINT test_message() {
  static const UINT message = RegisterWindowMessageW(L"VelloraWorkerApartmentTestBroadcast");
  return message;
}

std::atomic<int> received{0};
HWND worker_window = nullptr;  // written on the worker, read after run_on_worker has returned

LRESULT CALLBACK count_test_messages(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == test_message()) {
    received.fetch_add(1);
    return 1;
  }
  return DefWindowProcW(window, message, w, l);
}

// A hidden top-level window owned by the worker's thread, as the windows that COM and the
// automation servers give a single-threaded apartment: a broadcast to every top-level window
// reaches it, and waits until that thread serves it.
void create_worker_window() {
  WNDCLASSW type{};
  type.lpfnWndProc = count_test_messages;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = WINDOW_CLASS;
  RegisterClassW(&type);
  worker_window = CreateWindowExW(0, WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
}

void destroy_worker_window() {
  if (worker_window != nullptr) DestroyWindow(worker_window);
  worker_window = nullptr;
}

TEST(WorkerApartment, ABroadcastIsAnsweredAtOnceWhileTheWorkerIsIdle) {
  vl_test::TempFolder dir;
  EngineFiles files = state_files_under(dir.path());
  files.result_dir = dir / "results";
  Api api(files);
  testing::run_on_worker(api, create_worker_window);
  ASSERT_NE(worker_window, nullptr);

  // As installers and changes of system settings do: a message to every top-level window,
  // waiting for each to answer. An idle engine must not hold the sender up.
  received = 0;
  DWORD_PTR answer = 0;
  auto begun = std::chrono::steady_clock::now();
  LRESULT sent = SendMessageTimeoutW(HWND_BROADCAST, test_message(), 0, 0, SMTO_BLOCK, 5000, &answer);
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_NE(sent, 0);
  EXPECT_EQ(received.load(), 1);
  EXPECT_LT(took, 2s);

  // The worker still takes jobs after serving messages.
  testing::run_on_worker(api, destroy_worker_window);
  EXPECT_EQ(worker_window, nullptr);
}

}  // namespace
}  // namespace vl_cep_engine
