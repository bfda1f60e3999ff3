// The kernel's random seed: 32 bytes of the firmware's RNG, the "RandomSeed" variable (taken
// once, then deleted) and the seed an earlier loader left in a table of the same kind, joined
// in one table that takes the earlier one's place. Seed bytes that are not handed on are
// wiped before their memory goes back.
#include "tables/seed.h"

#include "firmware/console.h"
#include "firmware/firmware.h"

namespace zimg {

namespace {

constexpr CHAR16 SEED_VARIABLE[] = u"RandomSeed";
constexpr uint32_t SEED_RNG_BYTES = 32;
constexpr uint32_t SEED_EARLIER_LIMIT = 512;
constexpr uint64_t SEED_HEADER_BYTES = 4;
// The counts are 32-bit: a variable too large to be counted together with the other two
// sources could not be given a place of its own size in the record, so it is left alone.
constexpr uint64_t SEED_VARIABLE_LIMIT = UINT32_MAX - SEED_RNG_BYTES - SEED_EARLIER_LIMIT;

uint64_t seed_variable_probe() {
  UINTN size = 0;
  runtime_services()->GetVariable(SEED_VARIABLE, &TARPO_EFI_BOOT_SEED_TABLE_GUID, nullptr, &size,
                                  nullptr);
  return size > SEED_VARIABLE_LIMIT ? 0 : size;
}

// The total read as signed: 2^31 bytes or more asks for more than 2^63 and is refused.
uint64_t seed_record_size(uint32_t total) {
  uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(total)));
  return wide > UINT64_MAX - SEED_HEADER_BYTES ? UINT64_MAX : wide + SEED_HEADER_BYTES;
}

void seed_warn_retaining(const RandomSeedTable *earlier) {
  if (earlier != nullptr)
    log_emit(SEVERITY_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

uint32_t seed_take_rng(EFI_RNG_PROTOCOL *rng, uint8_t *place, EFI_STATUS *last) {
  EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, SEED_RNG_BYTES, place);
  if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, SEED_RNG_BYTES, place);
  *last = status;
  return status == EFI_SUCCESS ? SEED_RNG_BYTES : 0;
}

// The variable counts only once it is gone, so the same bytes never seed two boots.
uint32_t seed_take_variable(uint64_t reserved, uint8_t *place, EFI_STATUS *last) {
  UINTN size = reserved;
  EFI_STATUS status = runtime_services()->GetVariable(
      SEED_VARIABLE, &TARPO_EFI_BOOT_SEED_TABLE_GUID, nullptr, &size, place);
  // A read claiming more than its place holds cannot be trusted with what lies behind it.
  if (status == EFI_SUCCESS && size > reserved) status = EFI_BAD_BUFFER_SIZE;
  if (status == EFI_SUCCESS)
    status = runtime_services()->SetVariable(SEED_VARIABLE, &TARPO_EFI_BOOT_SEED_TABLE_GUID, 0, 0,
                                             nullptr);
  *last = status;
  if (status == EFI_SUCCESS) return static_cast<uint32_t>(size);
  memset(place, 0, reserved);
  return 0;
}

EFI_STATUS seed_discard(RandomSeedTable *record, uint64_t size, const RandomSeedTable *earlier,
                        EFI_STATUS status) {
  memset(record, 0, size);
  boot_services()->FreePool(record);
  log_emit(SEVERITY_WARNING
           "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  seed_warn_retaining(earlier);
  // No table went out, so the caller must not read success.
  return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
}

}  // namespace

EFI_STATUS seed_publish_table() {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS located = efi_locate(&rng);
  // Some firmware answers success without an interface; that is no RNG either.
  if (located == EFI_SUCCESS && rng == nullptr) located = EFI_NOT_FOUND;
  uint64_t variable_size = seed_variable_probe();
  if (located != EFI_SUCCESS && variable_size == 0) return located;
  if (located != EFI_SUCCESS) rng = nullptr;

  uint32_t total = static_cast<uint32_t>(variable_size) + (rng != nullptr ? SEED_RNG_BYTES : 0);
  auto *earlier = static_cast<RandomSeedTable *>(config_table_find(TARPO_EFI_BOOT_SEED_TABLE_GUID));
  uint32_t earlier_bytes = 0;
  if (earlier != nullptr && earlier->seed_length <= SEED_EARLIER_LIMIT)
    earlier_bytes = earlier->seed_length;
  total += earlier_bytes;

  uint64_t record_size = seed_record_size(total);
  RandomSeedTable *record = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiACPIReclaimMemory, record_size,
                                                    reinterpret_cast<void **>(&record));
  if (status != EFI_SUCCESS) {
    log_emit(SEVERITY_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    seed_warn_retaining(earlier);
    return status;
  }

  uint32_t filled = 0;
  EFI_STATUS last = EFI_SUCCESS;
  if (rng != nullptr) filled += seed_take_rng(rng, record->seed_data, &last);
  if (variable_size != 0)
    filled += seed_take_variable(variable_size, record->seed_data + filled, &last);
  // An earlier loader's bytes alone are no reason for a new table: that one stays as it is.
  if (filled == 0) return seed_discard(record, record_size, earlier, last);

  if (earlier_bytes != 0) {
    memmove(record->seed_data + filled, earlier->seed_data, earlier_bytes);
    filled += earlier_bytes;
  }
  record->seed_length = filled;
  status = boot_services()->InstallConfigurationTable(&TARPO_EFI_BOOT_SEED_TABLE_GUID, record);
  if (status != EFI_SUCCESS) return seed_discard(record, record_size, earlier, status);
  if (earlier_bytes != 0) {
    memset(earlier->seed_data, 0, earlier_bytes);
    boot_services()->FreePool(earlier);
  }
  return EFI_SUCCESS;
}

}  // namespace zimg
