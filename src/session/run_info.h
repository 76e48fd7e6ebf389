#pragma once
// The run document `run_info`: what the current or last maintenance run has
// said so far (its events) and a few keys derived from them, so that a page
// opened mid-run can show the present state without replaying everything.
//
// Locking: a RunInfo lives in the session and is touched only under the
// session lock, through AppState (the run's emitter appends, the run start
// replaces it).
// Readers take a Snapshot under the lock — a handful of pointer copies and
// the small derived keys, independent of how many events the run has — and
// serialise it after releasing the lock.
//
// Memory: a run of ten thousand tables says some forty thousand events,
// and the document outlives the run. It keeps each event's compact JSON
// text only (the envelope it was made from goes to the event stream's
// subscribers, not here), in chunks of kRunInfoChunkSize; a full chunk is
// compressed where the build has zlib, as a reader that holds the events
// it was sent asks only for newer ones. The tables' statuses are kept as a
// list of which event set which table's status, so that a reader is sent
// only the statuses that changed since the events it holds.
#include <array>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/subscriber_queue.h"

namespace limpera::session {

// One event as made by the run: the envelope ("type", "t" and the payload;
// never changed once made) and its compact JSON text.
struct RunEvent {
  Envelope envelope;
  std::string text;
};
using RunEventPtr = std::shared_ptr<const RunEvent>;

// Events per storage chunk of a run document.
inline constexpr std::size_t kRunInfoChunkSize = 1024;

// Builds an event: "type" = type, "t" = seconds since 1970 UTC with the
// fraction of a second, then every payload field (a payload field named
// "type" or "t" would replace them; no run event has one). A number that
// is not finite becomes null, so the text always exists. A payload that is
// not an object contributes nothing. Any thread.
RunEventPtr MakeRunEvent(std::string_view type, const nlohmann::json& payload);
// The same with a given time stamp (seconds since 1970 UTC).
RunEventPtr MakeRunEvent(std::string_view type, const nlohmann::json& payload, double t);

namespace runinfo {
// The texts of kRunInfoChunkSize events while the chunk fills: each slot
// is written once, so a snapshot reads the slots below its own count while
// the live document writes the next one.
struct EventChunk {
  std::array<std::string, kRunInfoChunkSize> texts;
};
// A full chunk: its texts, each followed by a line break (compact JSON has
// none of its own), compressed (or as they are where the build has no zlib).
struct PackedChunk {
  std::string bytes;
  std::size_t rawSize = 0;
  bool compressed = false;
};
struct ChunkRef {
  std::shared_ptr<const EventChunk> live;    // while it fills
  std::shared_ptr<const PackedChunk> packed;  // once full
};
// A table's status set by an event (table_started, table_done).
struct StatusNote {
  std::uint32_t event = 0;  // index of the event that set it
  std::uint8_t code = 0;    // 1 run, 2 ok, 3 fail, 4 skip, 5 blocked
  std::string table;
};
struct NoteChunk {
  std::array<StatusNote, kRunInfoChunkSize> notes;
};
}  // namespace runinfo

class RunInfo {
 public:
  struct Status {
    std::string status;  // "run", "ok", "fail", "skip" or "blocked"
    std::string label;   // "executando…", or the same word as the status
    bool operator==(const Status&) const = default;
  };

  // Read-only view taken at one moment. Holds shared ownership of the
  // events it shows; later appends to the live document never change it.
  class Snapshot {
   public:
    std::size_t EventCount() const { return count_; }
    // The i-th event's text and value (i < EventCount()). A packed chunk
    // is unpacked for each call: to read many, ForEachEventText.
    std::string EventText(std::size_t i) const;
    nlohmann::json EventJSON(std::size_t i) const;
    // Calls `fn` with the text of every event from `from` on, in order;
    // each chunk is unpacked once.
    void ForEachEventText(std::size_t from, const std::function<void(std::string_view)>& fn) const;

    const nlohmann::json& Summary() const { return summary_; }  // null until run_summary
    const std::string& Dbname() const { return dbname_; }
    const std::string& Mode() const { return mode_; }
    bool Reindex() const { return reindex_; }
    const std::string& Cycle() const { return cycle_; }
    const std::string& CurrentTable() const { return currentTable_; }
    const std::string& CurrentStatus() const { return currentStatus_; }
    // Each table's status as the events say it: set or changed by the
    // events from index `since` on (0: all of them).
    std::map<std::string, Status> Statuses(std::size_t since = 0) const;
    // Tells runs apart: every document of the process gets a larger number,
    // so a reader holding a cursor into one run's events knows when the
    // document it reads belongs to another run.
    std::uint64_t Serial() const { return serial_; }

    // The document as compact JSON text: keys "current_status",
    // "current_table", "cycle", "dbname", "events", "mode", "reindex",
    // "statuses", "summary" in that (byte) order; the events are the
    // stored texts spliced in. Never fails.
    std::string ToJSONText() const;
    // The same text appended to `out` (no intermediate buffer), for a
    // reader that holds some of it already: "events" from index
    // `firstEvent` on (none when it is past the end), "statuses" only those
    // set by the events from `statusesFrom` on.
    void AppendJSONText(std::string& out, std::size_t firstEvent = 0, std::size_t statusesFrom = 0) const;
    // Bytes AppendJSONText(…, firstEvent, …) writes, give or take a few: for reserving.
    std::size_t JSONTextSizeHint(std::size_t firstEvent = 0) const;
    // The same document as a JSON value (parses the stored texts). For
    // callers that need a value, not text.
    nlohmann::json ToJSON() const;

   private:
    friend class RunInfo;
    std::vector<runinfo::ChunkRef> chunks_;
    std::size_t count_ = 0;
    std::vector<std::shared_ptr<const runinfo::NoteChunk>> noteChunks_;
    std::size_t noteCount_ = 0;
    std::size_t textBytes_ = 0;  // of all events' texts, for size hints
    std::uint64_t serial_ = 0;
    nlohmann::json summary_;
    std::string dbname_, mode_;
    bool reindex_ = false;
    std::string cycle_, currentTable_, currentStatus_;
  };

  // A fresh document for a run: no summary, cycle "Iniciando…", no current
  // table or status, no statuses, no events.
  RunInfo(std::string dbname, std::string mode, bool reindex);
  // Copying a live document would let two writers share its chunks.
  RunInfo(const RunInfo&) = delete;
  RunInfo& operator=(const RunInfo&) = delete;
  RunInfo(RunInfo&&) noexcept = default;
  RunInfo& operator=(RunInfo&&) noexcept = default;

  // Appends the event and updates the derived keys for cycle_started,
  // table_started, table_status, table_done and run_summary. Caller holds
  // the session lock. Amortised O(1); never blocks on readers. The chunk it
  // fills is packed (a few milliseconds, once per kRunInfoChunkSize events).
  void Append(RunEventPtr event);

  // Cheap consistent copy: caller holds the session lock.
  Snapshot Take() const { return snap_; }

  std::size_t EventCount() const { return snap_.count_; }

 private:
  void note(std::uint8_t code, std::string table);

  Snapshot snap_;  // the live state; Take() copies it
  // The chunks being filled (also referenced from snap_).
  std::shared_ptr<runinfo::EventChunk> live_;
  std::shared_ptr<runinfo::NoteChunk> liveNotes_;
};

// The reply text of `reply` (a JSON object) with "run_info" set to the
// snapshot's text, or to null when there is none; keys stay in byte order.
// The rest of the reply is encoded as usual (fmtutil::ToCompactJSON);
// nothing when it cannot be (a number that is not finite).
// `firstEvent` and `statusesFrom` as in AppendJSONText.
std::optional<std::string> ReplyWithRunInfo(nlohmann::json reply, const RunInfo::Snapshot* runInfo,
                                            std::size_t firstEvent = 0, std::size_t statusesFrom = 0);

}  // namespace limpera::session
