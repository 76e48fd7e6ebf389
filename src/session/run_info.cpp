#include "session/run_info.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>

#ifdef LIMPERA_HAVE_ZLIB
#include <zlib.h>
#endif

#include "fmtutil/json_read.h"
#include "fmtutil/json_text.h"
#include "http/body.h"

namespace limpera::session {
namespace {

using nlohmann::json;

// Non-finite numbers have no JSON form; they become null so that every
// event keeps a text.
void nullNonFinite(json& v) {
  // Works in place and descends through objects and arrays, so a NaN deep inside a payload is
  // replaced too.
  switch (v.type()) {
    case json::value_t::number_float:
      if (!std::isfinite(v.get_ref<const json::number_float_t&>())) v = nullptr;
      return;
    case json::value_t::object:
    case json::value_t::array:
      for (auto& item : v) nullNonFinite(item);
      return;
    default:
      return;
  }
}

double nowSeconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Splits in integers first, because a present-day nanosecond count is beyond the 2^53 a double
  // holds exactly. 1500000000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// A missing or wrongly typed value reads as empty, where a bare get would throw.
std::string textOf(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The fallback keeps the text around it valid JSON when a value cannot be encoded.
std::string compact(const json& v) { return fmtutil::ToCompactJSON(v).value_or("null"); }

// A full chunk's texts, packed. The fastest level: it runs under the session
// lock, and event texts shrink severalfold all the same.
runinfo::PackedChunk pack(const runinfo::EventChunk& chunk) {
  std::string raw;
  std::size_t size = 0;
  for (const auto& t : chunk.texts) size += t.size() + 1;
  raw.reserve(size);
  for (const auto& t : chunk.texts) {
    raw += t;
    raw += '\n';
  }
  runinfo::PackedChunk out;
  out.rawSize = raw.size();
#ifdef LIMPERA_HAVE_ZLIB
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_SPEED) == Z_OK) {
    packed.resize(packedSize);
    packed.shrink_to_fit();
    out.bytes = std::move(packed);
    out.compressed = true;
    return out;
  }
#endif
  out.bytes = std::move(raw);
  return out;
}

// The chunk's texts, each followed by '\n'.
std::string unpack(const runinfo::PackedChunk& packed) {
  if (!packed.compressed) return packed.bytes;
#ifdef LIMPERA_HAVE_ZLIB
  std::string raw(packed.rawSize, '\0');
  uLongf rawSize = static_cast<uLongf>(packed.rawSize);
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize, reinterpret_cast<const Bytef*>(packed.bytes.data()),
                 static_cast<uLong>(packed.bytes.size())) == Z_OK &&
      rawSize == packed.rawSize)
    return raw;
#endif
  // Packed by this process a moment ago: this is a fault of the program, not of any input.
  throw std::logic_error("a run document's chunk does not unpack");
}

constexpr std::uint8_t kRun = 1, kOk = 2, kFail = 3, kSkipped = 4, kBlocked = 5;

RunInfo::Status statusOf(std::uint8_t code) {
  switch (code) {
    case kRun: return {"run", "executando…"};
    case kOk: return {"ok", "ok"};
    case kSkipped: return {"skip", "skip"};
    case kBlocked: return {"blocked", "blocked"};
    default: return {"fail", "fail"};
  }
}

// A table the run left alone (SKIPPED) or gave up on while another session
// held it (BLOCKED) was not maintained, and did not fail either: a page
// after a reload says which. Any other outcome, a cancel included, is "fail".
std::uint8_t outcomeCode(std::string_view outcome) {
  if (outcome == "SUCCESS") return kOk;
  if (outcome == "SKIPPED") return kSkipped;
  if (outcome == "BLOCKED") return kBlocked;
  return kFail;
}

}  // namespace

RunEventPtr MakeRunEvent(std::string_view type, const json& payload) {
  return MakeRunEvent(type, payload, nowSeconds());
}

RunEventPtr MakeRunEvent(std::string_view type, const json& payload, double t) {
  json env = json::object();
  env["type"] = std::string(type);
  env["t"] = t;
  // Payload keys are copied after "type" and "t", so a payload with either name replaces it. A
  // payload that is not an object adds nothing.
  if (payload.is_object())
    for (const auto& [k, v] : payload.items()) env[k] = v;
  // Must come before the encoding, so that the text and the stored envelope agree.
  nullNonFinite(env);
  auto ev = std::make_shared<RunEvent>();
  ev->text = compact(env);
  ev->envelope = std::make_shared<const json>(std::move(env));
  return ev;
}

RunInfo::RunInfo(std::string dbname, std::string mode, bool reindex) {
  static std::atomic<std::uint64_t> lastSerial{0};
  // The counter is shared by the whole process and atomic, so documents built on different threads
  // get different serials, from 1 up.
  snap_.serial_ = ++lastSerial;
  snap_.summary_ = nullptr;
  snap_.dbname_ = std::move(dbname);
  snap_.mode_ = std::move(mode);
  snap_.reindex_ = reindex;
  snap_.cycle_ = "Iniciando…";
}

void RunInfo::note(std::uint8_t code, std::string table) {
  const std::size_t slot = snap_.noteCount_ % kRunInfoChunkSize;
  if (slot == 0) {
    liveNotes_ = std::make_shared<runinfo::NoteChunk>();
    snap_.noteChunks_.push_back(liveNotes_);
  }
  // Slots are written once: a snapshot sharing this chunk reads only slots
  // below its own count.
  liveNotes_->notes[slot] = {static_cast<std::uint32_t>(snap_.count_), code, std::move(table)};
  ++snap_.noteCount_;
}

void RunInfo::Append(RunEventPtr event) {
  if (!event || !event->envelope) return;
  const json& env = *event->envelope;
  const std::string type = textOf(env.value("type", json()));

  if (type == "cycle_started") {
    snap_.cycle_ = "Ciclo " + std::to_string(fmtutil::IntOr(env.value("cycle", json()), 0)) + "/" +
                   std::to_string(fmtutil::IntOr(env.value("max_cycles", json()), 0));
  } else if (type == "table_started") {
    snap_.currentTable_ = textOf(env.value("table", json()));
    note(kRun, snap_.currentTable_);
  } else if (type == "table_status") {
    snap_.currentStatus_ = textOf(env.value("message", json()));
  } else if (type == "table_done") {
    snap_.currentStatus_.clear();
    const json result = env.value("result", json::object());
    if (result.is_object())
      note(outcomeCode(textOf(result.value("outcome", json()))), textOf(result.value("table", json())));
  } else if (type == "tables_skipped") {
    // Left alone before their turn: no table_done follows for them.
    const json tables = env.value("tables", json::array());
    if (tables.is_array())
      for (const auto& t : tables) {
        std::string name = t.is_object() ? textOf(t.value("table", json())) : std::string();
        if (!name.empty()) note(kSkipped, std::move(name));
      }
  } else if (type == "run_summary") {
    json summary = env;
    summary.erase("type");
    summary.erase("t");
    snap_.summary_ = std::move(summary);
  }

  // Slots are written once and never moved: a snapshot sharing this chunk
  // reads only slots below its own count.
  const std::size_t slot = snap_.count_ % kRunInfoChunkSize;
  if (slot == 0) {
    live_ = std::make_shared<runinfo::EventChunk>();
    snap_.chunks_.push_back({live_, nullptr});
  }
  live_->texts[slot] = event->text;
  snap_.textBytes_ += event->text.size() + 1;
  ++snap_.count_;
  if (slot + 1 == kRunInfoChunkSize) {
    // Snapshots taken before keep the texts they share; the document keeps
    // them packed from now on.
    snap_.chunks_.back() = {nullptr, std::make_shared<const runinfo::PackedChunk>(pack(*live_))};
    live_.reset();
  }
}

void RunInfo::Snapshot::ForEachEventText(std::size_t from, const std::function<void(std::string_view)>& fn) const {
  for (std::size_t c = from / kRunInfoChunkSize; c * kRunInfoChunkSize < count_; ++c) {
    const std::size_t first = c * kRunInfoChunkSize;
    const std::size_t end = std::min(count_, first + kRunInfoChunkSize);
    const std::size_t begin = std::max(from, first);
    const auto& ref = chunks_[c];
    if (ref.live) {
      for (std::size_t i = begin; i < end; ++i) fn(ref.live->texts[i - first]);
      continue;
    }
    const std::string raw = unpack(*ref.packed);
    std::string_view rest(raw);
    for (std::size_t i = first; i < end; ++i) {
      const auto nl = rest.find('\n');
      if (i >= begin) fn(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
}

std::string RunInfo::Snapshot::EventText(std::size_t i) const {
  if (i >= count_) return {};
  const auto& ref = chunks_[i / kRunInfoChunkSize];
  if (ref.live) return ref.live->texts[i % kRunInfoChunkSize];
  std::string out;
  bool first = true;
  ForEachEventText(i, [&](std::string_view text) {
    if (first) out.assign(text);
    first = false;
  });
  return out;
}

json RunInfo::Snapshot::EventJSON(std::size_t i) const { return json::parse(EventText(i), nullptr, false); }

std::map<std::string, RunInfo::Status> RunInfo::Snapshot::Statuses(std::size_t since) const {
  std::map<std::string, Status> out;
  for (std::size_t n = 0; n < noteCount_; ++n) {
    const auto& note = noteChunks_[n / kRunInfoChunkSize]->notes[n % kRunInfoChunkSize];
    if (note.event >= since) out[note.table] = statusOf(note.code);
  }
  return out;
}

std::size_t RunInfo::Snapshot::JSONTextSizeHint(std::size_t firstEvent) const {
  std::size_t n = 256 + currentTable_.size() + currentStatus_.size() + cycle_.size() + dbname_.size();
  // The events' texts in proportion, and the statuses as long as the tables' names.
  if (count_ > 0 && firstEvent < count_) n += textBytes_ / count_ * (count_ - firstEvent) + 64;
  if (firstEvent == 0) n += noteCount_ * 24;
  return n;
}

std::string RunInfo::Snapshot::ToJSONText() const {
  std::string out;
  out.reserve(JSONTextSizeHint());
  AppendJSONText(out);
  return out;
}

void RunInfo::Snapshot::AppendJSONText(std::string& out, std::size_t firstEvent, std::size_t statusesFrom) const {
  json statuses = json::object();
  for (const auto& [table, st] : Statuses(statusesFrom)) statuses[table] = {{"label", st.label}, {"status", st.status}};
  out += "{\"current_status\":";
  out += compact(currentStatus_);
  out += ",\"current_table\":";
  out += compact(currentTable_);
  out += ",\"cycle\":";
  out += compact(cycle_);
  out += ",\"dbname\":";
  out += compact(dbname_);
  out += ",\"events\":[";
  bool first = true;
  ForEachEventText(firstEvent, [&](std::string_view text) {
    if (!first) out += ',';
    first = false;
    out += text;
  });
  out += "],\"mode\":";
  out += compact(mode_);
  out += ",\"reindex\":";
  out += reindex_ ? "true" : "false";
  out += ",\"statuses\":";
  out += compact(statuses);
  out += ",\"summary\":";
  out += compact(summary_);
  out += '}';
}

json RunInfo::Snapshot::ToJSON() const {
  json events = json::array();
  ForEachEventText(0, [&](std::string_view text) { events.push_back(json::parse(text, nullptr, false)); });
  json statuses = json::object();
  for (const auto& [table, st] : Statuses()) statuses[table] = {{"label", st.label}, {"status", st.status}};
  return json{{"summary", summary_},
              {"dbname", dbname_},
              {"mode", mode_},
              {"reindex", reindex_},
              {"cycle", cycle_},
              {"current_table", currentTable_},
              {"current_status", currentStatus_},
              {"statuses", statuses},
              {"events", std::move(events)}};
}

std::optional<std::string> ReplyWithRunInfo(json reply, const RunInfo::Snapshot* runInfo, std::size_t firstEvent,
                                            std::size_t statusesFrom) {
  if (!reply.is_object()) return std::nullopt;
  if (!runInfo) {
    reply["run_info"] = nullptr;
    return fmtutil::ToCompactJSON(reply);
  }
  // A placeholder that no other member can produce: in the encoded text a
  // quote inside a string is always escaped, so the unescaped
  // "run_info":"…" below can only be the member itself.
  static constexpr std::string_view kMark = "\x01limpera-run-info\x01";
  reply["run_info"] = std::string(kMark);
  auto text = fmtutil::ToCompactJSON(reply);
  if (!text) return std::nullopt;
  const std::string needle = "\"run_info\":" + compact(std::string(kMark));
  const auto at = text->find(needle);
  if (at == std::string::npos) return std::nullopt;
  // One buffer for the whole reply: a second copy of a long run document
  // costs more than building it.
  const std::size_t valueAt = at + std::string_view("\"run_info\":").size();
  std::string out;
  out.reserve(text->size() + runInfo->JSONTextSizeHint(firstEvent));
  out.append(*text, 0, valueAt);
  runInfo->AppendJSONText(out, firstEvent, statusesFrom);
  out.append(*text, at + needle.size());
  return out;
}

}  // namespace limpera::session
