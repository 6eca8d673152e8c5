// The block-level recorder of the testbed: a device of the appliance whose image is served through
// a FUSE file system of the testbed's own, so that every request the block layer sends the loop
// device reaches the recorder's daemon in the order it was issued. The daemon keeps the image as
// it was when the recording started and logs every write (offset, length, data), every flush and
// every zeroed range, with its arrival time, in arrival order. An engine replays the log later:
// `Materialize` writes the image with a chosen subset of the requests applied.
//
//   testbed::Options o;
//   o.recordDevices = {"vexoboot2"};
//   testbed::Appliance app(o);
//   ... a run that writes to /dev/vexoboot2 ...
//   auto rec = testbed::blockrec::Recording::Open(app.RecordingDir("vexoboot2"));
//   rec.Materialize(out, kept);  // kept: indices into rec.Ops()
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testbed::blockrec {

// One request that reached a recorded device, in arrival order.
struct Op {
    enum class Kind : std::uint8_t { kWrite, kFlush, kZero };
    Kind kind = Kind::kWrite;
    std::uint64_t offset = 0, length = 0;  // bytes on the device (kFlush: 0, 0)
    std::uint64_t ns = 0;                  // CLOCK_MONOTONIC at arrival, in nanoseconds
};

// A device's recording on the host: the image as it was when the recording started, and every
// request since then, in arrival order. Kept in a folder of its own (its files are the recorder's
// business).
class Recording {
  public:
    [[nodiscard]] static Recording Open(
        const std::string& dir);  // std::runtime_error when unusable
    [[nodiscard]] const std::vector<Op>& Ops() const;
    [[nodiscard]] std::uint64_t ImageBytes() const;
    // Writes OUT (a new file, holes where possible): the starting image with the writes and zeroed
    // ranges of the ops named in KEPT (indices into Ops(), ascending) applied in that order;
    // flushes named there are ignored.
    void Materialize(const std::string& out, std::span<const std::size_t> kept) const;

  private:
    Recording() = default;
    std::string dir_;
    std::uint64_t bytes_ = 0;
    std::vector<Op> ops_;
    std::vector<std::uint64_t> dataAt_;  // per op: where a write's bytes start in the data file
};

}  // namespace testbed::blockrec
