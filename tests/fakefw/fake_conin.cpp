/*
 * Replaces the event, timer and key-reading entries of a fake firmware with versions that run on
 * its simulated clock. Tests queue keys with a time, and a wait moves the clock straight to the
 * next key or timer deadline instead of sleeping. The firmware-style entry points carry no object,
 * so they reach the state through the single current instance, which must exist while they are
 * called. Each passes through the firmware's enter first and returns any error it gives, and calls
 * finish only on success.
 */
#include "tests/fakefw/fake_conin.h"

#include <cstdlib>

namespace fakefw {

FakeConIn *FakeConIn::instance = nullptr;

FakeConIn::FakeConIn(FakeFirmware &fw) : fw_(fw) {
  instance = this;
  EFI_BOOT_SERVICES *bs = fw.boot_services();
  bs->CreateEvent = &create_event;
  bs->SetTimer = &set_timer;
  bs->WaitForEvent = &wait_for_event;
  bs->CloseEvent = &close_event;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *conin = fw.system_table()->ConIn;
  conin->ReadKeyStroke = &read_key_stroke;
  conin->WaitForKey = &key_event_;
}

FakeConIn::~FakeConIn() {
  // A newer instance may have taken over, and its registration must survive the end of this one.
  if (instance == this) instance = nullptr;
}

FakeConIn &FakeConIn::self() {
  if (!instance) std::abort();
  return *instance;
}

void FakeConIn::press(EFI_INPUT_KEY key, uint64_t at_us) { keys_.push_back({key, at_us}); }

size_t FakeConIn::keys_pending() const {
  size_t n = 0;
  for (const Key &k : keys_)
    if (k.at_us <= fw_.now_us()) ++n;
  return n;
}

size_t FakeConIn::open_events() const {
  size_t n = 0;
  for (const Event &e : events_)
    if (e.open) ++n;
  return n;
}

FakeConIn::Event *FakeConIn::known(EFI_EVENT e) {
  if (e == &key_event_) return &key_event_;
  // Closed events stay stored but no longer match, so using or closing one again is reported as an
  // invalid parameter.
  for (Event &x : events_)
    if (&x == e && x.open) return &x;
  return nullptr;
}

bool FakeConIn::signalled(EFI_EVENT e) {
  if (e == &key_event_) return keys_pending() != 0;
  // known must not return null here; wait_for_event checks the whole list before asking.
  Event *x = known(e);
  return x->armed && x->deadline_us <= fw_.now_us();
}

// The earliest moment after now at which one of the events could become signalled.
bool FakeConIn::next_change(const std::vector<EFI_EVENT> &events, uint64_t *at_us) {
  bool found = false;
  auto consider = [&](uint64_t t) {
    if (!found || t < *at_us) *at_us = t;
    found = true;
  };
  for (EFI_EVENT e : events) {
    if (e == &key_event_) {
      for (const Key &k : keys_) consider(k.at_us);
    } else if (Event *x = known(e); x->armed) {
      consider(x->deadline_us);
    }
  }
  return found;
}

EFI_STATUS FakeConIn::create_event(uint32_t type, EFI_TPL tpl, void *notify, void *context,
                                   EFI_EVENT *event) {
  FakeConIn &c = self();
  // Recorded before enter, so a call that is made to fail still shows up in created_.
  c.created_.push_back({type, tpl, notify, context});
  if (EFI_STATUS st = c.fw_.enter("CreateEvent")) return st;
  if (!event) return EFI_INVALID_PARAMETER;
  // The handle is the address of the stored element, so the container must not move its elements
  // as it grows.
  c.events_.push_back(Event{type});
  *event = &c.events_.back();
  c.fw_.finish("CreateEvent");
  return EFI_SUCCESS;
}

EFI_STATUS FakeConIn::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t units) {
  FakeConIn &c = self();
  c.timers_set_.push_back({event, type, units});
  if (EFI_STATUS st = c.fw_.enter("SetTimer")) return st;
  Event *e = event == &c.key_event_ ? nullptr : c.known(event);
  if (!e || !(e->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  e->armed = type != TimerCancel;
  // Timer units are 100 ns, rounded up to whole microseconds: 15 units give 2 us, and 0 is due at
  // once.
  e->deadline_us = c.fw_.now_us() + (units + 9) / 10;
  c.fw_.finish("SetTimer");
  return EFI_SUCCESS;
}

EFI_STATUS FakeConIn::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  FakeConIn &c = self();
  // A null events gives an empty range whatever count says, so the call can be recorded before its
  // arguments are checked.
  std::vector<EFI_EVENT> list(events, events ? events + count : events);
  c.waits_.push_back(list);
  if (EFI_STATUS st = c.fw_.enter("WaitForEvent")) return st;
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  for (EFI_EVENT e : list)
    if (!c.known(e)) return EFI_INVALID_PARAMETER;
  for (;;) {
    // The lowest index wins when several events are ready. The key event is not reset by a wait;
    // it stays signalled while a due key is unread.
    for (UINTN i = 0; i < count; ++i) {
      if (!c.signalled(list[i])) continue;
      if (list[i] != &c.key_event_) c.known(list[i])->armed = false;  // waiting resets a timer
      *index = i;
      c.fw_.finish("WaitForEvent");
      return EFI_SUCCESS;
    }
    uint64_t at = 0;
    // Nothing is signalled at this point, so with no future key and no armed timer the wait could
    // never end; it returns an error instead of hanging the test.
    if (!c.next_change(list, &at) || at < c.fw_.now_us()) return EFI_INVALID_PARAMETER;
    c.fw_.advance_us(at - c.fw_.now_us());
  }
}

EFI_STATUS FakeConIn::close_event(EFI_EVENT event) {
  FakeConIn &c = self();
  if (EFI_STATUS st = c.fw_.enter("CloseEvent")) return st;
  Event *e = event == &c.key_event_ ? nullptr : c.known(event);
  if (!e) return EFI_INVALID_PARAMETER;
  e->open = false;
  c.fw_.finish("CloseEvent");
  return EFI_SUCCESS;
}

EFI_STATUS FakeConIn::read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  FakeConIn &c = self();
  if (EFI_STATUS st = c.fw_.enter("ReadKeyStroke")) return st;
  if (!key) return EFI_INVALID_PARAMETER;
  for (auto it = c.keys_.begin(); it != c.keys_.end(); ++it) {
    // Keys are taken in the order they were pressed, passing over those not yet due. With A due at
    // 500 and B at 100, a read at 200 gives B.
    if (it->at_us > c.fw_.now_us()) continue;
    *key = it->key;
    c.keys_.erase(it);
    ++c.keys_read_;
    c.fw_.finish("ReadKeyStroke");
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

}  // namespace fakefw
