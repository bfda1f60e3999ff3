// The secure-boot state from "SecureBoot", "SetupMode" and the loader's "MokSBStateRT" marker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/secboot.h"
#include "tests/fakefw/fakefw.h"

namespace {

using namespace fakefw;

// The marker counts only without the non-volatile bit: with byte 1, a VOLATILE marker gives
// DISABLED, while the same byte as STORED leaves the state ENABLED.
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t STORED = VOLATILE | EFI_VARIABLE_NON_VOLATILE;

struct Var {
  // The length matters as much as the value: SecureBoot {1, 0} is an error, and SetupMode {1, 1}
  // or a marker {1, 0} is ignored.
  std::vector<uint8_t> data;
  uint32_t attributes = VOLATILE;
  bool global_guid = false;  // for the marker: filed under the wrong vendor
};

// In the rows below the message follows the state: DISABLED is silent, UNKNOWN prints the error,
// ENABLED prints the information.
enum class Message { none, error, info };

struct Row {
  const char *what;
  std::optional<Var> secure_boot, setup_mode, marker;
  // The reads come in the order SecureBoot, SetupMode, marker, so 2 makes SetupMode fail and 3 the
  // marker.
  int failing_read;  // 1-based GetVariable call answered EFI_DEVICE_ERROR, 0: none
  int32_t state;
  // Shows where the query stopped: 1 after a missing or bad SecureBoot, 2 when SecureBoot is 0 or
  // setup mode is on, 3 once the marker was asked for. A lookup that finds nothing counts too.
  size_t reads;
  Message message;
};

const char *const ERROR_TEXT = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const char *const INFO_TEXT = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// Variables that must not matter are often set to values that would change the result, so a rule
// applied out of order shows in the state or the read count.
const Row ROWS[] = {
    {"no SecureBoot: nothing else read", std::nullopt, Var{{1}}, Var{{1}}, 0,
     SECBOOT_STATE_DISABLED, 1, Message::none},
    {"SecureBoot unreadable", Var{{1}}, Var{{0}}, std::nullopt, 1, SECBOOT_STATE_UNKNOWN, 1,
     Message::error},
    {"SecureBoot of two bytes", Var{{1, 0}}, Var{{0}}, std::nullopt, 0, SECBOOT_STATE_UNKNOWN, 1,
     Message::error},
    {"SecureBoot 0, SetupMode still read", Var{{0}}, Var{{0}}, Var{{1}}, 0,
     SECBOOT_STATE_DISABLED, 2, Message::none},
    {"setup mode: marker not read", Var{{1}}, Var{{1}}, Var{{0}}, 0, SECBOOT_STATE_DISABLED, 2,
     Message::none},
    {"on, no marker", Var{{1}}, Var{{0}}, std::nullopt, 0, SECBOOT_STATE_ENABLED, 3,
     Message::info},
    {"SecureBoot 2 counts as on", Var{{2}}, Var{{0}}, std::nullopt, 0, SECBOOT_STATE_ENABLED, 3,
     Message::info},
    {"SetupMode unreadable counts as 0", Var{{1}}, Var{{1}}, std::nullopt, 2,
     SECBOOT_STATE_ENABLED, 3, Message::info},
    {"SetupMode too long counts as 0", Var{{1}}, Var{{1, 1}}, std::nullopt, 0,
     SECBOOT_STATE_ENABLED, 3, Message::info},
    {"no SetupMode counts as 0", Var{{1}}, std::nullopt, std::nullopt, 0, SECBOOT_STATE_ENABLED, 3,
     Message::info},
    {"volatile marker 1", Var{{1}}, Var{{0}}, Var{{1}}, 0, SECBOOT_STATE_DISABLED, 3,
     Message::none},
    {"non-volatile marker 1", Var{{1}}, Var{{0}}, Var{{1}, STORED}, 0, SECBOOT_STATE_ENABLED, 3,
     Message::info},
    {"marker 0", Var{{1}}, Var{{0}}, Var{{0}}, 0, SECBOOT_STATE_ENABLED, 3, Message::info},
    {"marker 2", Var{{1}}, Var{{0}}, Var{{2}}, 0, SECBOOT_STATE_ENABLED, 3, Message::info},
    {"marker of two bytes", Var{{1}}, Var{{0}}, Var{{1, 0}}, 0, SECBOOT_STATE_ENABLED, 3,
     Message::info},
    {"marker unreadable", Var{{1}}, Var{{0}}, Var{{1}}, 3, SECBOOT_STATE_ENABLED, 3,
     Message::info},
    {"marker under another vendor", Var{{1}}, Var{{0}}, Var{{1}, VOLATILE, true}, 0,
     SECBOOT_STATE_ENABLED, 3, Message::info},
};

class SecureBootState : public ::testing::TestWithParam<Row> {
 protected:
  // The threshold is a global that query() changes; without this reset the last value would leak
  // into later tests.
  void TearDown() override { log_threshold = THRESHOLD_DEFAULT; }
};

// Arranges the row's variables on a firmware of its own and asks for the state.
void query(FakeFirmware &fw, const Row &row, int32_t threshold) {
  log_threshold = threshold;
  fw.install_as_current_table();
  if (row.secure_boot)
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, row.secure_boot->attributes,
                    row.secure_boot->data);
  if (row.setup_mode)
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, row.setup_mode->attributes,
                    row.setup_mode->data);
  // With global_guid the name matches but the vendor does not, so the lookup must miss and the
  // state stays ENABLED.
  if (row.marker)
    fw.set_variable(u"MokSBStateRT", row.marker->global_guid ? EFI_GLOBAL_VARIABLE
                                                             : MOK_STATE_VENDOR_GUID,
                    row.marker->attributes, row.marker->data);
  if (row.failing_read) fw.fail_call("GetVariable", row.failing_read, EFI_DEVICE_ERROR);
  EXPECT_EQ(secboot_query_state(), row.state);
}

// Each row runs on two separate firmwares, so call counts, the failing read and the console text
// start afresh for the second threshold.
TEST_P(SecureBootState, FollowsTheRulesInOrder) {
  const Row &row = GetParam();
  FakeFirmware fw;
  query(fw, row, THRESHOLD_DEBUG);

  EXPECT_EQ(fw.count("GetVariable"), row.reads);
  // Asking for the state must not write variables.
  EXPECT_EQ(fw.count("SetVariable"), 0u);
  EXPECT_TRUE(fw.outstanding().empty()) << fw.describe_outstanding();
  std::string expected = row.message == Message::error  ? ERROR_TEXT
                         : row.message == Message::info ? INFO_TEXT
                                                        : "";
  EXPECT_EQ(fw.conout_text(), expected);

  // The enabled state is information, hidden at the default threshold; the error is not.
  FakeFirmware plain;
  // query() checks the state again here, so the threshold may change what is printed but not the
  // answer.
  query(plain, row, THRESHOLD_DEFAULT);
  EXPECT_EQ(plain.conout_text(), row.message == Message::error ? ERROR_TEXT : "");
}

INSTANTIATE_TEST_SUITE_P(Rules, SecureBootState, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row> &info) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique: "on, no marker" becomes "on__no_marker". Two texts differing
                           // only in punctuation would collide.
                           std::string name;
                           for (const char *c = info.param.what; *c; ++c)
                             name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
