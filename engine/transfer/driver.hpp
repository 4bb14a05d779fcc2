// The one driver of a transfer attempt. It owns the sequence every source kind goes through:
// refusals, set-up and column plan, the read's bounds, destination preparation, the send context,
// the read, completion, and dropping the staging table when a step after preparation fails. Each
// source kind fills the slots of a SourceRun.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/archive.hpp"
#include "engine/core/config.hpp"
#include "engine/core/plan.hpp"
#include "engine/core/send.hpp"
#include "engine/core/sink.hpp"
#include "engine/transfer/complete.hpp"

namespace brindlepot {

// What the attempt hands the driver, whatever the source.
struct DriverInput {
    std::shared_ptr<Sink> sink;
    TransferConfig config;  // validated and normalised
    std::string staging;    // the attempt's staging table name
    ProgressCallback on_progress;
    ValidateCallback validate;
    std::chrono::steady_clock::time_point started;  // the attempt's start
    std::shared_ptr<const ArchiveRunInfo> archive;  // none when the transfer archives nothing
};

// What the runs before stored for this transfer, as this run goes on from it.
struct StoredState {
    std::optional<std::string> watermark;
    // Where an interrupted keyset read stopped; read only for a source that reads in keyset chunks.
    std::optional<StoredChunk> chunk;
    // Something stored (a watermark, a chunk cursor) was set aside: what the run goes on from is
    // stored before anything else is written, so that a run that then fails leaves a later one
    // reading the same.
    bool set_aside = false;
};

// A source kind's slots, each called once, in this order, on the attempt's thread. Throwing from
// any of them ends the attempt; nothing is created before prepare, which comes after bounds().
class SourceRun {
  public:
    virtual ~SourceRun() = default;

    // Refusals that need the destination, before the source is contacted.
    virtual void check(const DriverInput&) {}
    // Set-up: the source's columns, planned for the destination (kept by the source for its
    // read, which reads it as preparation left it: fitted to an existing table). May settle
    // options first.
    virtual SelectPlan& plan(DriverInput& in) = 0;
    // Whether the source reads in keyset chunks, whose position the state table may hold.
    virtual bool reads_keyset() const { return false; }
    // The read's bounds, from what is stored (read in incremental and append mode; the source
    // sets aside in `stored` what does not hold for this run) and the source; answers the
    // watermark a successful run stores (none: nothing is stored).
    virtual std::optional<std::string> bounds(const DriverInput& in, StoredState& stored) = 0;
    // What the completion does differently for this source (watermark kind, last line).
    virtual void complete_as(Completion&) const {}
    // Reads everything into the table of `tmpl`, the send context every reader copies (the staging
    // table when `staged`). `tmpl` carries the archive; the reader that names an archive object
    // writes it.
    virtual void read(const DriverInput& in, const SendCtx& tmpl, bool staged) = 0;
};

// The stored state a run goes on from, given the destination's one answer to whether its table
// exists. A run that has to create the destination table (it was dropped) reads as a first run
// does: what is stored belongs to the table that is gone, so it is set aside, with a warning naming
// it. The chunk cursor is read only for a source that `reads_keyset`; a run without chunk_rows
// sets it aside, with a warning that the rows up to it are read again.
StoredState read_stored_state(Sink& sink, const TransferConfig& config, bool dest_exists,
                              bool reads_keyset);

// Runs `source`'s slots in order: check, plan, then asks once whether the destination table
// exists, reads what is stored (not in full mode), bounds, stores what bounds set aside, then
// prepare_target with the plan's destination columns (the plan then fitted to an existing table),
// the send context, read and complete_transfer. When a step after preparation fails, a staging
// table in use is dropped and the failure passed on; when any step from preparation on fails, a
// destination table this run created that holds no row is dropped again.
TransferResult drive_transfer(DriverInput in, SourceRun& source);

// A validation callback needs a staging table of its own in an incremental run into a
// destination that would otherwise insert directly.
bool stage_for_validation(const ValidateCallback& validate, const TransferConfig& config,
                          const Sink& sink);

// Runs one reader on the blocking pool, as every reader runs, with its own copy of `tmpl`
// carrying the task's stop token; its failure comes back as EtlError.
void read_on_blocking_pool(const SendCtx& tmpl, const std::function<void(const SendCtx&)>& read);

}  // namespace brindlepot
