#include "disk/formats/lz4/lz4_frame.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "disk/bindings/liblz4.h"
#include "disk/formats/lz4/lz4_block_length.h"
#include "disk/copy/copy_loop.h"
#include "platform/base/byte_order.h"
#include "platform/os/thread.h"

namespace disk {

using namespace platform;

namespace {

[[noreturn]] void Improper() { throw CopyFormatError("improper LZ4 file"); }

}  // namespace

// ---- packing ---------------------------------------------------------------

std::vector<Lz4FrameSink::Job> Lz4FrameSink::Jobs(unsigned packers, std::size_t job_input) {
    const auto bound = static_cast<std::size_t>(Lz4CompressBound(static_cast<int>(kLz4BlockInput)));
    const std::size_t blocks = job_input / kLz4BlockInput;
    // Every packer busy, one job being handed in, one being written and a
    // few packed ones waiting: the writing stalls now and then while the
    // system writes back what came before, and the packers go on meanwhile.
    std::vector<Job> jobs(packers + 4);
    for (auto& job : jobs) {
        job.input = AlignedBuffer(job_input);
        job.packed = AlignedBuffer(blocks * (4 + bound));
    }
    return jobs;
}

void Lz4FrameSink::Pack(Job& job) {
    std::size_t out = 0;
    for (std::size_t at = 0; at < job.input_size; at += kLz4BlockInput) {
        const std::size_t size = std::min(kLz4BlockInput, job.input_size - at);
        std::byte* length = job.packed.data() + out;
        const int packed = Lz4CompressDefault(reinterpret_cast<const char*>(job.input.data() + at),
                                              reinterpret_cast<char*>(length + 4), static_cast<int>(size),
                                              static_cast<int>(job.packed.size() - out - 4));
        if (packed <= 0) {
            job.packed_size = 0;
            return;
        }
        StoreLe32(length, static_cast<std::uint32_t>(packed));
        out += 4 + static_cast<std::size_t>(packed);
    }
    job.packed_size = out;
}

Lz4FrameSink::Lz4FrameSink(CopySink& stored, unsigned packers, std::size_t job_input)
    : stored_(stored),
      job_input_(std::max(kLz4BlockInput, job_input / kLz4BlockInput * kLz4BlockInput)),
      packing_(Jobs(TransformThreads(packers, 8), job_input_), TransformThreads(packers, 8),
               [](Job& job) { Pack(job); }),
      storer_(platform::StartThread([this](std::stop_token stop) { store(stop); })) {}

void Lz4FrameSink::start() {
    std::byte magic[4];
    StoreLe32(magic, kLz4LegacyMagic);
    stored_.start();
    stored_.write(0, magic);
}

void Lz4FrameSink::store(std::stop_token stop) {
    bool failed = false;
    while (Job* job = packing_.next_transformed(stop)) {
        if (!failed) {
            try {
                if (job->packed_size == 0) throw std::runtime_error("LZ4_compress1 error");
                stored_.write(stored_offset_, job->packed.first(job->packed_size));
                stored_offset_ += static_cast<std::int64_t>(job->packed_size);
                stored_input_ += static_cast<std::int64_t>(job->input_size);
            } catch (...) {
                std::lock_guard lock(failure_mutex_);
                store_failure_ = std::current_exception();
                failed = true;
            }
        }
        packing_.release();
    }
}

void Lz4FrameSink::raise_stored_failure() {
    std::lock_guard lock(failure_mutex_);
    if (store_failure_) std::rethrow_exception(store_failure_);
}

Lz4FrameSink::Job& Lz4FrameSink::free_job() {
    raise_stored_failure();
    packing_.wait_for_room();
    raise_stored_failure();
    Job& job = packing_.free_slot();
    job.input_size = 0;
    return job;
}

bool Lz4FrameSink::take(std::int64_t offset, AlignedBuffer& block, std::size_t size) {
    if (offset != next_input_ || filling_ || size != job_input_ || block.size() != job_input_) return false;
    Job& job = free_job();
    std::swap(job.input, block);
    job.input_size = size;
    next_input_ += static_cast<std::int64_t>(size);
    packing_.hand_in();
    return true;
}

void Lz4FrameSink::write(std::int64_t offset, std::span<const std::byte> data) {
    if (offset != next_input_) throw MediumError(ERROR_INVALID_PARAMETER);
    while (!data.empty()) {
        if (!filling_) filling_ = &free_job();
        std::size_t n = std::min(data.size(), job_input_ - filling_->input_size);
        std::memcpy(filling_->input.data() + filling_->input_size, data.data(), n);
        filling_->input_size += n;
        next_input_ += static_cast<std::int64_t>(n);
        data = data.subspan(n);
        if (filling_->input_size == job_input_) {
            filling_ = nullptr;
            packing_.hand_in();
        }
    }
}

void Lz4FrameSink::finish() {
    if (filling_ && filling_->input_size > 0) {
        filling_ = nullptr;
        packing_.hand_in();
    }
    packing_.wait_until_all_released();
    raise_stored_failure();
    stored_.finish();
}

// ---- unpacking -------------------------------------------------------------

Lz4FrameSource::Lz4FrameSource(CopySource& stored, std::int64_t stored_size, unsigned unpackers, Blocks blocks)
    : stored_(stored),
      stored_size_(stored_size),
      blocks_(blocks),
      // Unpacking runs far ahead of any disk with a few cores; more would
      // only hold more 8 MiB blocks in memory.
      unpacking_(std::vector<Job>(TransformThreads(unpackers, 4) + 2), TransformThreads(unpackers, 4),
                 [this](Job& job) { unpack(job); }) {}

bool Lz4FrameSource::has_magic() {
    std::byte magic[4];
    try {
        return stored_.read(0, magic) == 4 && LoadLe32(magic) == kLz4LegacyMagic;
    } catch (const MediumError&) {
        return false;
    }
}

std::int64_t Lz4FrameSource::size() {
    std::int64_t consumed = stored_position_.load() - 4;
    std::int64_t produced = produced_.load();
    if (consumed <= 0 || produced <= 0) return stored_size_;
    return static_cast<std::int64_t>(static_cast<double>(stored_size_ - 4) * static_cast<double>(produced) /
                                     static_cast<double>(consumed));
}

void Lz4FrameSource::unpack(Job& job) {
    if (blocks_ == Blocks::Measured) {
        const std::int64_t length = Lz4BlockLength(job.packed.first(job.packed_size), kLz4MaxBlockOutput);
        if (length >= 0) {
            job.unpacked = static_cast<int>(length);
            return;
        }
    }
    // Most images are ours, of 512 KiB blocks; a block that needs more room
    // is unpacked again into the most a block may hold.
    std::size_t room = output_hint_.load();
    int unpacked = -1;
    for (;;) {
        if (job.output.size() < room) job.output = AlignedBuffer(room);
        unpacked = Lz4DecompressSafe(reinterpret_cast<const char*>(job.packed.data()),
                                     reinterpret_cast<char*>(job.output.data()), static_cast<int>(job.packed_size),
                                     static_cast<int>(room));
        if (unpacked >= 0 || room == kLz4MaxBlockOutput) break;
        room = kLz4MaxBlockOutput;
        output_hint_ = room;
    }
    job.unpacked = unpacked;
}

std::size_t Lz4FrameSource::read_stored(std::int64_t at, std::span<std::byte> buffer, Job& job) {
    try {
        return stored_.read(at, buffer);
    } catch (const MediumError& e) {
        job.error = e.code();
        return 0;
    }
}

bool Lz4FrameSource::read_next_block(Job& job) {
    const std::size_t longest = static_cast<std::size_t>(Lz4CompressBound(static_cast<int>(kLz4MaxBlockOutput)));
    for (;;) {
        const std::int64_t at = parse_at_;
        std::byte header[4];
        job.packed_size = 0;
        job.stored_start = at;
        job.stored_end = at;
        job.error = 0;
        job.problem.clear();
        std::size_t got = read_stored(at, header, job);
        if (job.error) {
            job.kind = Job::LengthLost;  // without the length the next block cannot be found
            parse_ended_ = true;
            return true;
        }
        if (got == 0) {
            parse_ended_ = true;
            return false;
        }
        if (got < 4) {
            job.kind = Job::Improper;
            job.problem = "the file is cut short inside the length of the block at byte " + std::to_string(at);
            parse_ended_ = true;
            return true;
        }
        std::uint32_t length = LoadLe32(header);
        if (length == kLz4LegacyMagic) {  // another legacy stream follows on
            parse_at_ = at + 4;
            continue;
        }
        if (length == 0 || length > longest) {
            job.kind = Job::Improper;
            job.problem = "the block at byte " + std::to_string(at) + " claims " + std::to_string(length) +
                          " bytes, which no block of an image holds";
            parse_ended_ = true;
            return true;
        }
        if (job.packed.size() < length) job.packed = AlignedBuffer(length);
        got = read_stored(at + 4, job.packed.first(length), job);
        parse_at_ = at + 4 + length;
        job.stored_end = parse_at_;
        job.packed_size = length;
        job.kind = job.error ? Job::ReadFailed : Job::Block;
        if (!job.error && got < length) {
            job.kind = Job::Improper;
            job.problem = "the file is cut short: the block at byte " + std::to_string(at) + " has " +
                          std::to_string(got) + " of its " + std::to_string(length) + " bytes";
            parse_ended_ = true;
        }
        return true;
    }
}

void Lz4FrameSource::fill_pipeline() {
    while (!parse_ended_ && !unpacking_.full()) {
        Job& job = unpacking_.free_slot();
        if (!read_next_block(job)) return;
        // Only a block read whole has anything to unpack.
        unpacking_.hand_in(job.kind != Job::Block);
    }
}

void Lz4FrameSource::release_current() {
    if (!current_) return;
    current_ = nullptr;
    unpacking_.release();
}

std::size_t Lz4FrameSource::read(std::int64_t offset, std::span<std::byte> buffer) {
    return advance(offset, buffer.size(), buffer.data());
}

std::size_t Lz4FrameSource::pass(std::int64_t offset, std::size_t length) { return advance(offset, length, nullptr); }

void Lz4FrameSource::expect_blocks_of(std::size_t bytes) {
    output_hint_ = std::clamp(bytes, kLz4BlockInput, kLz4MaxBlockOutput);
}

std::size_t Lz4FrameSource::read_into(std::int64_t offset, AlignedBuffer& block, std::size_t size) {
    if (blocks_ == Blocks::Measured) throw MediumError(ERROR_INVALID_PARAMETER);
    if (offset != cursor_ || block_used_ != block_size_ || zeros_due_ > 0 || !pending_error_.empty() || broken_ ||
        size == 0)
        return read(offset, block.first(size));
    Job* job = next_job();
    const bool whole = job && job->kind == Job::Block && job->unpacked > 0 &&
                       static_cast<std::size_t>(job->unpacked) == size && job->output.size() == block.size();
    if (!whole) {
        peeked_ = job;
        return read(offset, block.first(size));
    }
    current_ = job;
    stored_position_ = job->stored_end;
    nominal_block_ = std::max(nominal_block_, size);
    block_size_ = block_used_ = size;
    std::swap(job->output, block);
    cursor_ = offset + static_cast<std::int64_t>(size);
    produced_ = cursor_;
    return size;
}

Lz4FrameSource::Job* Lz4FrameSource::next_job() {
    if (peeked_) return std::exchange(peeked_, std::nullopt).value();
    release_current();
    fill_pipeline();
    return unpacking_.oldest(true);
}

std::size_t Lz4FrameSource::largest_block() const { return nominal_block_; }

std::size_t Lz4FrameSource::advance(std::int64_t offset, std::size_t length, std::byte* into) {
    if (offset != cursor_ || (into && blocks_ == Blocks::Measured)) throw MediumError(ERROR_INVALID_PARAMETER);
    if (broken_) Improper();
    if (!pending_error_.empty()) throw CopyFormatError(pending_error_, pending_reason_);
    // The bytes unpacked before a bad block are good: they are handed out
    // first, and the block's error comes with the next read.
    // The rest of a block that could not be read is lost as well: a read
    // that falls wholly inside it fails too, so that its zeros are known
    // for what they are. (A read that only begins inside it gets the zeros
    // and the bytes after; with blocks of 512 KiB and 8 MiB, the sizes
    // writers use, the copy's reads never straddle one.)
    if (zeros_due_ >= length && length > 0) {
        zeros_due_ -= length;
        cursor_ = offset + static_cast<std::int64_t>(length);
        produced_ = cursor_;
        throw MediumError(lost_error_);
    }
    std::size_t done = 0;
    auto fail_after = [&](const char* text, const std::string& reason) {
        if (done == 0) throw CopyFormatError(text, reason);
        pending_error_ = text;
        pending_reason_ = reason;
        cursor_ = offset + static_cast<std::int64_t>(done);
        produced_ = cursor_;
        return done;
    };
    while (done < length) {
        std::size_t want = length - done;
        if (zeros_due_ > 0) {
            std::size_t n = std::min(want, zeros_due_);
            if (into) std::memset(into + done, 0, n);
            zeros_due_ -= n;
            done += n;
            continue;
        }
        if (block_used_ == block_size_) {
            Job* job = next_job();
            if (!job) break;  // the stored blocks have ended
            current_ = job;
            block_size_ = block_used_ = 0;
            switch (job->kind) {
            case Job::Improper: return fail_after("improper LZ4 file", job->problem);
            case Job::Block:
                stored_position_ = job->stored_end;
                if (job->unpacked < 0)
                    return fail_after("LZ4_uncompress1 error", "the block at byte " + std::to_string(job->stored_start) +
                                                                   " is damaged: it does not unpack");
                block_size_ = static_cast<std::size_t>(job->unpacked);
                nominal_block_ = std::max(nominal_block_, block_size_);
                continue;  // an empty block yields nothing and is passed over
            case Job::ReadFailed:
            case Job::LengthLost: {
                stored_position_ = job->stored_end;
                broken_ = job->kind == Job::LengthLost;
                const DWORD error = job->error;
                release_current();
                // The caller fills the rest of this read with zeros; the rest
                // of the lost block follows as failed reads, so later blocks
                // keep their place.
                std::size_t covered = length - done;
                zeros_due_ = broken_ || covered >= nominal_block_ ? 0 : nominal_block_ - covered;
                lost_error_ = error;
                cursor_ = offset + static_cast<std::int64_t>(length);
                produced_ = cursor_;
                throw MediumError(error, done);
            }
            }
        }
        std::size_t n = std::min(want, block_size_ - block_used_);
        if (into) std::memcpy(into + done, current_->output.data() + block_used_, n);
        block_used_ += n;
        done += n;
    }
    cursor_ = offset + static_cast<std::int64_t>(done);
    produced_ = cursor_;
    return done;
}

// ---- measuring -------------------------------------------------------------

std::optional<std::int64_t> Lz4UnpackedSize(CopySource& stored, std::int64_t stored_size,
                                            const std::function<bool()>& keep_going, std::size_t* largest_block) {
    Lz4FrameSource unpacker(stored, stored_size, 0, Lz4FrameSource::Blocks::Measured);
    if (!unpacker.has_magic()) Improper();
    std::int64_t size = 0;
    for (;;) {
        if (!keep_going()) return std::nullopt;
        std::size_t done = 0;
        try {
            done = unpacker.pass(size, kLz4MaxBlockOutput);
        } catch (const MediumError&) {
            return std::nullopt;
        }
        if (done == 0) {
            if (largest_block) *largest_block = unpacker.largest_block();
            return size;
        }
        size += static_cast<std::int64_t>(done);
    }
}

}  // namespace disk
