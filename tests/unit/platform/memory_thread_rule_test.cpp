// The memory backend holds callers to the thread rule of backend.hpp: a [main] operation called on another
// thread ends the process with a message that names the operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/memory_backend.hpp"

namespace velmora {
namespace {

using memory::MemoryBackend;

WindowSpec window(const std::string& label) {
  WindowSpec spec;
  spec.label = label;
  return spec;
}

TraySpec tray(const std::string& id) {
  TraySpec spec;
  spec.id = id;
  return spec;
}

struct MainOperation {
  const char* name;
  std::function<void(MemoryBackend&)> call;
};

const MainOperation kMainOperations[] = {
    {"window_create", [](MemoryBackend& b) { (void)b.window_create(window("other")); }},
    {"window_show", [](MemoryBackend& b) { (void)b.window_show("main"); }},
    {"window_geometry", [](MemoryBackend& b) { (void)b.window_geometry("main"); }},
    // A window that is not there is no excuse: the thread is checked first.
    {"window_maximise", [](MemoryBackend& b) { (void)b.window_maximise("nowhere"); }},
    {"webview_eval", [](MemoryBackend& b) { (void)b.webview_eval("main", "1"); }},
    {"downloads_in_progress", [](MemoryBackend& b) { (void)b.downloads_in_progress(); }},
    {"tray_set_tooltip", [](MemoryBackend& b) { (void)b.tray_set_tooltip("main", "tip"); }},
    {"app_exit", [](MemoryBackend& b) { b.app_exit(0); }},
};

void call_on_another_thread(MemoryBackend& backend, const MainOperation& operation) {
  std::thread([&] { operation.call(backend); }).join();
}

TEST(MemoryThreadRule, AMainOperationOffTheMainThreadEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& operation : kMainOperations) {
    SCOPED_TRACE(operation.name);
    EXPECT_DEATH(
        {
          MemoryBackend backend;  // this thread is its main thread
          ASSERT_TRUE(backend.window_create(window("main")).ok());
          ASSERT_TRUE(backend.tray_create(tray("main")).ok());
          call_on_another_thread(backend, operation);
        },
        std::string("`") + operation.name + "` called off the main thread");
  }
}

TEST(MemoryThreadRule, TheSameOperationsOnTheMainThreadPass) {
  MemoryBackend backend;
  ASSERT_TRUE(backend.window_create(window("main")).ok());
  ASSERT_TRUE(backend.tray_create(tray("main")).ok());
  for (const auto& operation : kMainOperations) operation.call(backend);
  EXPECT_EQ(backend.window_labels(), (std::vector<std::string>{"main", "other"}));
}

}  // namespace
}  // namespace velmora
