/*
 * Builds the fixed list of network-emulation parameters for both sides from one table of suffixes
 * and defaults, and manages the pooled key-value records that hold them. Take gives a record from
 * the pool, the builder names and types it, and Append adds it to the list. RecycleAll returns
 * listed records to the pool, and Clear deletes the pool's spares. ApplyNetworkEmulation runs that
 * whole cycle around one call to the target.
 */
#include "comp/lib_format/net_emulation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "comp/core/engine_log.h"

namespace AVE {

namespace {

// One parameter: its key after the side prefix, its value type, and its defaults for the send and
// receive sides, held as double and narrowed to the type when built.
struct KeyDefault {
  const char* suffix;
  int type;
  double send;
  double recv;
};

// In the order the keys are added; each side repeats it with its prefix.
constexpr KeyDefault kKeys[] = {
    {"model-enable", kParamBool, 0, 0},
    {"model-prob_low_to_high", kParamFloat, 0, 0},
    {"model-prob_high_to_low", kParamFloat, 0, 0},
    {"model-prob_jitter_low", kParamFloat, 0, 0},
    {"model-prob_jitter_high", kParamFloat, 0, 0},
    {"model-prob_loss_low", kParamFloat, 0.2, 0.2},
    {"model-prob_loss_high", kParamFloat, 0.2, 0.2},
    {"model-delay", kParamFloat, 150, 0},
    {"model-jitter_burst", kParamFloat, 0, 0},
    {"model-jitter", kParamFloat, 0, 0},
    {"model-prob_reorder", kParamFloat, 0, 0},
    {"model-reorder_delay", kParamFloat, 0, 0},
    {"pre-enable", kParamBool, 0, 0},
    {"pre-bps", kParamFloat, 20000, 150000},
    {"pre-max_queue_byte", kParamInt, 5000000, 3000000},
    {"pre-max_queue_pkt", kParamInt, 2000, 2000},
    {"post-enable", kParamBool, 0, 0},
    {"post-bps", kParamFloat, 400000, 400000},
    {"post-max_queue_byte", kParamInt, 600000, 600000},
    {"post-max_queue_pkt", kParamInt, 100, 100},
};

constexpr int kSpareRecords = 10;
constexpr int kNameRoom = 32;

// The pool is given this function, so a record it deletes also frees its name storage.
void FreeName(void*, CParamKV* record) {
  std::free(record->name);
  record->name = nullptr;
  record->name_capacity = 0;
}

}  // namespace

bool CParamKV::SetName(const char* text) {
  const int n = static_cast<int>(std::strlen(text)) + 1;
  if (n > name_capacity) {
    // Room for any key of the list at once, so a reused record never grows.
    const int want = n < kNameRoom ? kNameRoom : n;
    // When realloc fails it leaves the old block in place, so the record keeps its previous name
    // and capacity.
    char* grown = static_cast<char*>(std::realloc(name, static_cast<size_t>(want)));
    if (grown == nullptr) return false;
    name = grown;
    name_capacity = want;
  }
  std::memcpy(name, text, static_cast<size_t>(n));
  return true;
}

CParamList::CParamList() : pool_({}, {nullptr, &FreeName}) { Reserve(kSpareRecords); }

CParamList::~CParamList() {
  // Listed records go back to the pool first, so Clear, which deletes only spares, deletes them
  // too.
  RecycleAll();
  Clear();
}

void CParamList::Reserve(int count) { pool_.Reserve(count, 0, 0); }

CParamKV* CParamList::Take() {
  CParamKV* record = pool_.Get();
  if (record == nullptr) return nullptr;
  // A reused record keeps its storage but starts with an empty name; a new record has no name
  // storage until SetName.
  if (record->name != nullptr) record->name[0] = '\0';
  record->type = kParamInt;
  record->value.i = 0;
  return record;
}

void CParamList::Recycle(CParamKV* record) { pool_.Put(record); }

void CParamList::Append(CParamKV* record) { list_.PushBack(record); }

void CParamList::RecycleAll() {
  // From the back, so that the next build takes the records in the same order.
  while (GenericQueue::CNodeBase* node = list_.Back()) {
    list_.Remove(node);
    pool_.Put(static_cast<CParamKV*>(node));
  }
}

void CParamList::Clear() { pool_.Clear(); }

const CParamKV* CParamList::First() const { return static_cast<const CParamKV*>(list_.Front()); }

const CParamKV* CParamList::Next(const CParamKV* record) const {
  return static_cast<const CParamKV*>(record->next);
}

const CParamKV* CParamList::Find(const char* name) const {
  for (const CParamKV* r = First(); r != nullptr; r = Next(r)) {
    // Records without a name are skipped; when names repeat, the first in insertion order wins.
    if (r->name != nullptr && std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

void BuildNetworkEmulationList(CParamList* list) {
  for (const char* side : {"send-", "recv-"}) {
    const bool send = side[0] == 's';
    for (const KeyDefault& key : kKeys) {
      CParamKV* record = list->Take();
      char name[64];
      // The longest key, send-post-max_queue_byte, has 24 characters, well inside the 64-byte
      // buffer.
      std::snprintf(name, sizeof(name), "%s%s", side, key.suffix);
      if (record == nullptr || !record->SetName(name)) {
        // A record that was taken but could not be named goes back to the pool rather than into
        // the list.
        if (record != nullptr) list->Recycle(record);
        LogPrint("[ERROR] Parameters: cannot allocate kv\n");
        continue;
      }
      // For example, send-model-delay gets 150 and recv-model-delay gets 0; a bool is true only
      // for a non-zero default.
      const double v = send ? key.send : key.recv;
      record->type = key.type;
      if (key.type == kParamBool) {
        record->value.b = v != 0;
      } else if (key.type == kParamFloat) {
        record->value.f = static_cast<float>(v);
      } else {
        record->value.i = static_cast<int32_t>(v);
      }
      list->Append(record);
    }
  }
}

int ApplyNetworkEmulation(CParamList* list, INetEmulationTarget* target) {
  if (target == nullptr) return -1;
  BuildNetworkEmulationList(list);
  const int result = target->SetNetworkEmulation(*list);
  // After the call nothing is listed and every record has been deleted, so the next call makes its
  // records anew.
  list->RecycleAll();
  list->Clear();
  return result;
}

}  // namespace AVE
