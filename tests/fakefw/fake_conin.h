// Keys and timer events for the fake firmware, in simulated time (FakeFirmware::now_us), so a
// ten-second wait costs no real time.
//
// Constructing it replaces ConIn's ReadKeyStroke and WaitForKey with a key queue and installs
// CreateEvent, SetTimer, WaitForEvent and CloseEvent into the boot services. WaitForEvent
// answers the first listed event that is signalled; when none is, it moves simulated time on
// to the next key arrival or timer expiry, and answers EFI_INVALID_PARAMETER when nothing
// could ever signal (the real firmware would hang). Services go through FakeFirmware::enter
// as "CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent" and "ReadKeyStroke".
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "tests/fakefw/fakefw.h"

namespace fakefw {

class FakeConIn {
 public:
  explicit FakeConIn(FakeFirmware &fw);
  ~FakeConIn();
  FakeConIn(const FakeConIn &) = delete;
  FakeConIn &operator=(const FakeConIn &) = delete;

  // A key that becomes pending at simulated time at_us (at once by default).
  void press(EFI_INPUT_KEY key, uint64_t at_us = 0);
  size_t keys_pending() const;  // pressed by now and not yet read
  size_t keys_read() const { return keys_read_; }
  EFI_EVENT key_event() { return &key_event_; }

  struct CreateCall {
    uint32_t type;
    EFI_TPL tpl;
    void *notify;
    void *context;
  };
  struct TimerCall {
    EFI_EVENT event;
    EFI_TIMER_DELAY type;
    uint64_t units;  // 100 ns
  };
  const std::vector<CreateCall> &created() const { return created_; }
  const std::vector<TimerCall> &timers_set() const { return timers_set_; }
  // The event lists WaitForEvent was given, in order.
  const std::vector<std::vector<EFI_EVENT>> &waits() const { return waits_; }
  // Events created by the stub and not closed.
  size_t open_events() const;

 private:
  struct Event {
    uint32_t type = 0;
    bool open = true;
    bool armed = false;
    uint64_t deadline_us = 0;
  };
  struct Key {
    EFI_INPUT_KEY key;
    uint64_t at_us;
  };
  static FakeConIn &self();
  static EFI_STATUS create_event(uint32_t type, EFI_TPL tpl, void *notify, void *context,
                                 EFI_EVENT *event);
  static EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t units);
  static EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index);
  static EFI_STATUS close_event(EFI_EVENT event);
  static EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key);
  Event *known(EFI_EVENT e);
  bool signalled(EFI_EVENT e);
  bool next_change(const std::vector<EFI_EVENT> &events, uint64_t *at_us);

  static FakeConIn *instance;
  FakeFirmware &fw_;
  Event key_event_;
  std::list<Event> events_;
  std::deque<Key> keys_;
  size_t keys_read_ = 0;
  std::vector<CreateCall> created_;
  std::vector<TimerCall> timers_set_;
  std::vector<std::vector<EFI_EVENT>> waits_;
};

}  // namespace fakefw
