// The application handle: managed state by type, events to a pluggable sink.

#include <gtest/gtest.h>

#include <thread>

#include "app/state/app_state.hpp"
#include "shell/core/app_handle.hpp"
#include "support.hpp"

namespace {

using zorvane_ui::state::AppState;

// The two handles behave alike: one has an empty state store, and the other has neither store nor
// sink. `try_state` gives null, `state` throws `FatalError` naming the fully qualified type, and
// `emit` does nothing.
TEST(AppHandle, MissingStateIsAFatalErrorNamingTheType) {
  const shell::AppHandle handles[] = {
      shell::AppHandle(std::make_shared<shell::ManagedStates>(), nullptr),
      shell::AppHandle(nullptr, nullptr),  // a handle made before any application exists
  };
  for (const auto& handle : handles) {
    EXPECT_EQ(handle.try_state<AppState>(), nullptr);
    try {
      handle.state<AppState>();
      ADD_FAILURE() << "no error";
    } catch (const shell::FatalError& e) {
      EXPECT_STREQ(e.what(), "state() called before manage() for zorvane_ui::state::AppState");
    }
    handle.emit("ipc:disconnected", "null");  // no sink: nothing happens
  }
}

TEST(AppHandle, CopiesOnOtherThreadsShareStateAndSink) {
  auto states = std::make_shared<shell::ManagedStates>();
  auto first = std::make_shared<AppState>();
  EXPECT_TRUE(states->manage(first));
  // A second instance of a managed type is refused with false, and the first instance stays.
  EXPECT_FALSE(states->manage(std::make_shared<AppState>()));  // the first one stays
  auto sink = std::make_shared<bridge_test::RecordingSink>();
  const shell::AppHandle handle(states, sink);

  // A copy captured by value runs on another thread and reaches the same `AppState` and the same
  // sink. Joining before the checks makes its changes visible here.
  std::thread([copy = handle] {
    copy.state<AppState>()->lock()->version = 7;
    copy.emit("ipc:conn-status", "true");
  }).join();
  EXPECT_EQ(first->lock()->version, 7u);
  ASSERT_EQ(sink->all().size(), 1u);
  EXPECT_EQ(sink->all()[0].event, "ipc:conn-status");
  EXPECT_EQ(sink->all()[0].payload, "true");
}

}  // namespace
