/*
 * Rewrites a fragmented movie file in place as a plain one whose sample tables hold every sample,
 * without moving any media data. finish_fragmented_movie reads the top-level boxes, the one front
 * description (moov) and every fragment (moof) after it, and gathers per track the samples and
 * chunks that the fragments describe. plain_description then builds a new moov from these, and it
 * is appended after the file's end. Up to four synced steps follow, chosen by `steps`: hide the
 * old moov and all fragments under one free box, turn each fragment table into a free box, then
 * shrink the covering box so the media data boxes are top level again. The file stays readable
 * after each step.
 */
#include "LumacapKit/Muxer/movie_finish.h"

#include "LumacapKit/Common/fd_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace {

using Bytes = std::span<const uint8_t>;

// Big-endian read of four bytes; the caller has checked that they exist.
uint32_t be32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t be64(const uint8_t* p)
{
    return (uint64_t{be32(p)} << 32) | be32(p + 4);
}

// A box: where it starts, its whole size and its header's, its type.
struct Box {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t header = 0;
    std::array<char, 4> type{};
    bool is(std::string_view name) const { return std::string_view(type.data(), 4) == name; }
};

// The header of a box at `at`, of `head` (its first bytes, up to 16) when `room` bytes are left.
std::optional<Box> parse_header(const uint8_t* head, size_t have, uint64_t at, uint64_t room)
{
    // `have` is how many header bytes the caller could supply, and `room` is how far the enclosing
    // container reaches from `at`; both must cover a full header.
    if (have < 8 || room < 8)
        return std::nullopt;
    Box box;
    box.offset = at;
    box.size = be32(head);
    box.header = 8;
    // A size word of 1 means a 64-bit size follows the type, so the header becomes 16 bytes.
    if (box.size == 1) {
        if (have < 16 || room < 16)
            return std::nullopt;
        box.size = be64(head + 8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = room;
    }
    // Rejecting sizes below the header keeps every caller's loop advancing by at least 8 bytes,
    // and rejecting sizes above `room` keeps every later subspan inside its parent.
    if (box.size < box.header || box.size > room)
        return std::nullopt;
    std::memcpy(box.type.data(), head + 4, 4);
    return box;
}

// The boxes directly inside `data` (offsets into it); nothing when one does not fit.
std::optional<std::vector<Box>> children(Bytes data)
{
    std::vector<Box> boxes;
    // Walks boxes back to back. A single box that does not fit fails the whole list, so callers
    // never see a partial one.
    for (uint64_t at = 0; at < data.size();) {
        const std::optional<Box> box =
            parse_header(data.data() + at, std::min<size_t>(16, data.size() - at), at, data.size() - at);
        if (!box)
            return std::nullopt;
        boxes.push_back(*box);
        at += box->size;
    }
    return boxes;
}

// Returns the first box of that type; any later duplicates are ignored.
const Box* child(const std::vector<Box>& boxes, std::string_view type)
{
    const auto found = std::ranges::find_if(boxes, [&](const Box& b) { return b.is(type); });
    return found == boxes.end() ? nullptr : &*found;
}

// Both spans rely on `box` having come from children of this same `parent`, which keeps them in
// range.
Bytes whole(Bytes parent, const Box& box)
{
    return parent.subspan(box.offset, box.size);
}

// Same as whole but skips the 8- or 16-byte header.
Bytes body(Bytes parent, const Box& box)
{
    return parent.subspan(box.offset + box.header, box.size - box.header);
}

bool read_at(int fd, uint8_t* to, size_t size, uint64_t offset)
{
    return fd_read_all(fd, to, size, static_cast<int64_t>(offset));
}

bool write_at(int fd, const uint8_t* from, size_t size, uint64_t offset)
{
    return fd_write_all(fd, from, size, static_cast<int64_t>(offset));
}

// The boxes at the top of the file, their bodies not read.
std::optional<std::vector<Box>> top_level(int fd, uint64_t file_size)
{
    std::vector<Box> boxes;
    // Only the first 16 bytes of each box are read, so large media data boxes cost a single small
    // read.
    for (uint64_t at = 0; at < file_size;) {
        std::array<uint8_t, 16> head{};
        const size_t have = static_cast<size_t>(std::min<uint64_t>(16, file_size - at));
        if (!read_at(fd, head.data(), have, at))
            return std::nullopt;
        const std::optional<Box> box = parse_header(head.data(), have, at, file_size - at);
        if (!box)
            return std::nullopt;
        boxes.push_back(*box);
        at += box->size;
    }
    return boxes;
}

// Caps how much read_box will allocate for a moov or moof, based only on the box's declared size.
constexpr uint64_t kMaxTableBox = 64ull << 20;  // no track description or fragment table is larger

// The returned bytes include the box header; callers skip it with `box.header`.
std::optional<std::vector<uint8_t>> read_box(int fd, const Box& box)
{
    if (box.size > kMaxTableBox)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(box.size));
    if (!read_at(fd, bytes.data(), bytes.size(), box.offset))
        return std::nullopt;
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Writing boxes

class BoxWriter {
public:
    // Pushes the box's start and writes a zero size placeholder. end() patches it, so begin/end
    // calls must nest.
    void begin(std::string_view type)
    {
        open_.push_back(out_.size());
        u32(0);
        out_.insert(out_.end(), type.begin(), type.end());
    }
    void begin_full(std::string_view type, uint8_t version, uint32_t flags)
    {
        begin(type);
        u32((uint32_t{version} << 24) | (flags & 0xffffff));
    }
    // Patches the innermost open box with its 32-bit big-endian size, counted from its start to
    // the current end.
    void end()
    {
        const size_t at = open_.back();
        open_.pop_back();
        const auto size = static_cast<uint32_t>(out_.size() - at);
        for (int i = 0; i < 4; ++i)
            out_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
    const std::vector<uint8_t>& result() const { return out_; }

private:
    // out_ holds everything written so far. open_ is the stack of starts of boxes not yet ended.
    std::vector<uint8_t> out_;
    std::vector<size_t> open_;
};

bool fits32(uint64_t v)
{
    return v <= std::numeric_limits<uint32_t>::max();
}

// mvhd, tkhd and mdhd begin alike: two times, one or two words (the time scale; or the track
// and a reserved word), the duration, then what the writer keeps as it was.
struct TimesBox {
    uint32_t flags = 0;
    uint64_t created = 0, modified = 0;
    std::vector<uint32_t> words;  // words[0]: the time scale, or the track
    Bytes rest;
};

// Reads the version/flags word, then two times and `words` in the version's width. The duration is
// skipped because the writer supplies a new one, and `rest` holds what follows it.
std::optional<TimesBox> read_times(Bytes b, std::string_view type)
{
    if (b.size() < 4)
        return std::nullopt;
    TimesBox t;
    const uint8_t version = b[0];
    t.flags = be32(b.data()) & 0xffffff;
    const size_t words = type == "tkhd" ? 2 : 1;
    const size_t wide = version == 1 ? 8 : 4;
    // Bytes up to the end of the duration. mvhd version 0 needs 4+12+4 = 20, and tkhd version 1
    // needs 4+24+8 = 36.
    const size_t need = 4 + 3 * wide + 4 * words;
    if (version > 1 || b.size() < need)
        return std::nullopt;
    const uint8_t* p = b.data() + 4;
    t.created = version == 1 ? be64(p) : be32(p);
    t.modified = version == 1 ? be64(p + wide) : be32(p + wide);
    p += 2 * wide;
    for (size_t i = 0; i < words; ++i, p += 4)
        t.words.push_back(be32(p));
    t.rest = b.subspan(need);
    return t;
}

void write_times(BoxWriter& w, std::string_view type, const TimesBox& t, uint64_t duration)
{
    // Version 0 is written only when both times and the new duration fit in 32 bits; otherwise all
    // three are written as 64-bit values.
    const bool small = fits32(t.created) && fits32(t.modified) && fits32(duration);
    w.begin_full(type, small ? 0 : 1, t.flags);
    if (small) {
        w.u32(static_cast<uint32_t>(t.created));
        w.u32(static_cast<uint32_t>(t.modified));
    } else {
        w.u64(t.created);
        w.u64(t.modified);
    }
    // Writes in the same order read_times reads: times, words, duration, rest.
    for (uint32_t word : t.words)
        w.u32(word);
    if (small)
        w.u32(static_cast<uint32_t>(duration));
    else
        w.u64(duration);
    w.bytes(t.rest);
    w.end();
}

// ---------------------------------------------------------------------------------------------
// The samples the fragments describe

struct Sample {
    // In the track's media time scale for durations; size is in bytes.
    uint32_t size = 0;
    uint32_t duration = 0;
    int32_t composition = 0;  // composition time offset
    bool sync = true;
};

// One chunk per trun: the file offset of its first sample and how many samples follow it
// contiguously.
struct Chunk {
    uint64_t offset = 0;
    uint32_t samples = 0;
};

struct Edit {
    uint64_t duration = 0;
    int64_t media_time = 0;
    uint32_t rate = 0x10000;
};

// Filled in two passes: read_tracks sets id, timescale, trak, defaults and edits; read_traf
// appends samples and chunks. next_dts is the decode time after the last sample added.
struct Track {
    uint32_t id = 0;
    uint32_t timescale = 0;
    Bytes trak;                                                          // its box's body in the front description
    uint32_t default_duration = 0, default_size = 0, default_flags = 0;  // its trex
    std::vector<Edit> edits;
    std::vector<Sample> samples;
    std::vector<Chunk> chunks;
    uint64_t next_dts = 0;
};

bool is_sync(uint32_t sample_flags)
{
    return ((sample_flags >> 16) & 1) == 0;  // sample_is_non_sync_sample
}

std::optional<std::vector<Edit>> read_edits(Bytes elst)
{
    // The body has a version/flags word and an entry count; only versions 0 and 1 are known.
    if (elst.size() < 8 || elst[0] > 1)
        return std::nullopt;
    const bool wide = elst[0] == 1;
    const uint32_t count = be32(elst.data() + 4);
    const size_t entry = wide ? 20 : 12;
    // Divides instead of multiplying, so a huge count cannot overflow the size check.
    if ((elst.size() - 8) / entry < count)
        return std::nullopt;
    std::vector<Edit> edits;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = elst.data() + 8 + i * entry;
        Edit e;
        if (wide) {
            e.duration = be64(p);
            e.media_time = static_cast<int64_t>(be64(p + 8));
        } else {
            e.duration = be32(p);
            // Version 0 media times are signed 32-bit values, so they are sign-extended to keep
            // negative times negative.
            e.media_time = static_cast<int32_t>(be32(p + 4));
        }
        e.rate = be32(p + (wide ? 16 : 8));
        edits.push_back(e);
    }
    return edits;
}

// The tracks of the front description: its trak boxes and the fragments' defaults.
std::optional<std::vector<Track>> read_tracks(Bytes moov, const std::vector<Box>& boxes)
{
    std::vector<Track> tracks;
    for (const Box& box : boxes) {
        if (!box.is("trak"))
            continue;
        Track t;
        t.trak = body(moov, box);
        const Bytes trak = t.trak;
        const auto parts = children(trak);
        const Box* tkhd = parts ? child(*parts, "tkhd") : nullptr;
        const Box* mdia = parts ? child(*parts, "mdia") : nullptr;
        if (!tkhd || !mdia)
            return std::nullopt;
        const auto times = read_times(body(trak, *tkhd), "tkhd");
        const auto media = children(body(trak, *mdia));
        const Box* mdhd = media ? child(*media, "mdhd") : nullptr;
        const auto media_times = mdhd ? read_times(body(body(trak, *mdia), *mdhd), "mdhd") : std::nullopt;
        // A zero media time scale is rejected here because write_track divides by it when
        // rescaling.
        if (!times || !media_times || media_times->words[0] == 0)
            return std::nullopt;
        t.id = times->words[0];
        t.timescale = media_times->words[0];
        // An edts box is optional, but if present it must hold a readable elst; `parts` is known
        // valid since tkhd was found in it.
        if (const Box* edts = child(*parts, "edts")) {
            const auto list = children(body(trak, *edts));
            const Box* elst = list ? child(*list, "elst") : nullptr;
            const auto edits = elst ? read_edits(body(body(trak, *edts), *elst)) : std::nullopt;
            if (!edits)
                return std::nullopt;
            t.edits = *edits;
        }
        tracks.push_back(t);
    }
    const Box* mvex = child(boxes, "mvex");
    const auto extends = mvex ? children(body(moov, *mvex)) : std::nullopt;
    if (!extends || tracks.empty())
        return std::nullopt;
    // trex bodies shorter than 24 bytes or of another type are skipped. A track without a trex
    // keeps zero defaults, so its fragments must give each value themselves.
    for (const Box& box : *extends) {
        const Bytes trex = body(body(moov, *mvex), box);
        if (!box.is("trex") || trex.size() < 24)
            continue;
        for (Track& t : tracks)
            if (t.id == be32(trex.data() + 4)) {
                // Offsets inside the trex body: 4 is the track ID, 12 the default duration, 16 the
                // default size, 20 the default flags.
                t.default_duration = be32(trex.data() + 12);
                t.default_size = be32(trex.data() + 16);
                t.default_flags = be32(trex.data() + 20);
            }
    }
    return tracks;
}

// Adds the samples of one track fragment at `moof_offset`; false when it cannot be read.
bool read_traf(Bytes traf, uint64_t moof_offset, std::vector<Track>& tracks)
{
    const auto parts = children(traf);
    const Box* tfhd = parts ? child(*parts, "tfhd") : nullptr;
    if (!tfhd)
        return false;
    const Bytes header = body(traf, *tfhd);
    if (header.size() < 8)
        return false;
    const uint32_t flags = be32(header.data()) & 0xffffff;
    // The track is matched by the ID in tfhd; a fragment of a track missing from moov fails the
    // whole file.
    const auto track = std::ranges::find(tracks, be32(header.data() + 4), &Track::id);
    if (track == tracks.end())
        return false;
    size_t at = 8;
    // Reads the next optional tfhd word in field order, or returns the trex default when its flag
    // is clear. `at` never passes the header size, so the subtraction cannot wrap.
    auto field32 = [&](uint32_t fallback, bool present) -> std::optional<uint32_t> {
        if (!present)
            return fallback;
        if (header.size() - at < 4)
            return std::nullopt;
        at += 4;
        return be32(header.data() + at - 4);
    };
    uint64_t base = moof_offset;
    // Flag 0x1 gives an explicit base offset; flag 0x20000 makes the moof's own file offset the
    // base.
    if (flags & 0x1) {
        if (header.size() - at < 8)
            return false;
        base = be64(header.data() + at);
        at += 8;
    } else if (!(flags & 0x20000)) {
        return false;  // the base would depend on the fragment before
    }
    // Only description index 1 is accepted because the rebuilt stsc names index 1 for every chunk.
    const auto description = field32(1, flags & 0x2);
    const auto duration = field32(track->default_duration, flags & 0x8);
    const auto size = field32(track->default_size, flags & 0x10);
    const auto sample_flags = field32(track->default_flags, flags & 0x20);
    if (!description || *description != 1 || !duration || !size || !sample_flags)
        return false;

    if (const Box* tfdt = child(*parts, "tfdt")) {
        const Bytes t = body(traf, *tfdt);
        if (t.size() < 8 || (t[0] == 1 && t.size() < 12))
            return false;
        // The tfdt decode time is 32-bit in version 0 and 64-bit in version 1.
        const uint64_t start = t[0] == 1 ? be64(t.data() + 4) : be32(t.data() + 4);
        // A plain table has no gaps: a fragment that starts apart from where the one before
        // ended moves the end of that one's last sample.
        if (start != track->next_dts) {
            if (track->samples.empty())
                return false;
            // e.g. next_dts 9000, tfdt 9300, last duration 3000 gives 3300; tfdt 8900 gives 2900.
            // A result of zero or less fails.
            const int64_t last =
                int64_t{track->samples.back().duration} + static_cast<int64_t>(start - track->next_dts);
            if (last <= 0 || !fits32(static_cast<uint64_t>(last)))
                return false;
            track->samples.back().duration = static_cast<uint32_t>(last);
            track->next_dts = start;
        }
    }

    // Without its own data offset, a trun continues where the previous trun of this traf ended.
    uint64_t data = base;
    for (const Box& box : *parts) {
        if (!box.is("trun"))
            continue;
        const Bytes run = body(traf, box);
        if (run.size() < 8)
            return false;
        const uint32_t run_flags = be32(run.data()) & 0xffffff;
        const uint32_t count = be32(run.data() + 4);
        size_t p = 8;
        if (run_flags & 0x1) {
            if (run.size() - p < 4)
                return false;
            // The data offset is signed and relative to the base, so it is sign-extended before
            // adding.
            data = base + static_cast<uint64_t>(int64_t{static_cast<int32_t>(be32(run.data() + p))});
            p += 4;
        }
        std::optional<uint32_t> first_flags;
        if (run_flags & 0x4) {
            if (run.size() - p < 4)
                return false;
            first_flags = be32(run.data() + p);
            p += 4;
        }
        // Bytes per sample entry: one word for each of the duration, size, flags and composition
        // flags set.
        const size_t per_sample = 4
                                  * static_cast<size_t>(((run_flags >> 8) & 1) + ((run_flags >> 9) & 1)
                                                        + ((run_flags >> 10) & 1) + ((run_flags >> 11) & 1));
        // Checked once for the whole run, so the unchecked per-sample reads below stay in bounds.
        if (per_sample > 0 && (run.size() - p) / per_sample < count)
            return false;
        // Captures the run's starting offset before `data` advances past its samples.
        Chunk chunk{data, count};
        for (uint32_t i = 0; i < count; ++i) {
            // The first-sample flags, when present, override the default for sample 0.
            Sample s{*size, *duration, 0, is_sync(i == 0 && first_flags ? *first_flags : *sample_flags)};
            if (run_flags & 0x100)
                s.duration = be32(run.data() + p), p += 4;
            if (run_flags & 0x200)
                s.size = be32(run.data() + p), p += 4;
            if (run_flags & 0x400) {
                // For sample 0 the first-sample flags win, but the per-sample word is still
                // consumed.
                if (!(i == 0 && first_flags))
                    s.sync = is_sync(be32(run.data() + p));
                p += 4;
            }
            if (run_flags & 0x800)
                s.composition = static_cast<int32_t>(be32(run.data() + p)), p += 4;
            data += s.size;
            track->next_dts += s.duration;
            track->samples.push_back(s);
        }
        // Empty runs add no chunk, so every chunk has at least one sample.
        if (count > 0)
            track->chunks.push_back(chunk);
    }
    return true;
}

// Every chunk lies inside the payload of one mdat.
bool chunks_in_media_data(const std::vector<Track>& tracks, const std::vector<Box>& top)
{
    // Payload ranges come out in file order, because top_level walks forward, which is what
    // upper_bound below needs.
    std::vector<std::pair<uint64_t, uint64_t>> payloads;
    for (const Box& box : top)
        if (box.is("mdat"))
            payloads.emplace_back(box.offset + box.header, box.offset + box.size);
    for (const Track& t : tracks) {
        size_t sample = 0;
        for (const Chunk& c : t.chunks) {
            uint64_t bytes = 0;
            for (uint32_t i = 0; i < c.samples; ++i)
                bytes += t.samples[sample++].size;
            // Finds the last payload starting at or before the chunk. e.g. payload [1008, 5000): a
            // 3000-byte chunk at 1008 fits, a 4000-byte one does not.
            const auto in = std::ranges::upper_bound(payloads, c.offset, {}, &std::pair<uint64_t, uint64_t>::first);
            if (in == payloads.begin() || c.offset + bytes > std::prev(in)->second)
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The plain description

template <typename T, typename Key>
std::vector<std::pair<uint32_t, T>> runs_of(const std::vector<Sample>& samples, Key key)
{
    std::vector<std::pair<uint32_t, T>> runs;
    for (const Sample& s : samples) {
        const T value = key(s);
        // Run-length codes consecutive equal keys: durations 512,512,512,1024 give
        // (3,512),(1,1024).
        if (!runs.empty() && runs.back().second == value)
            ++runs.back().first;
        else
            runs.emplace_back(1, value);
    }
    return runs;
}

void write_sample_table(BoxWriter& w, const Track& t, Bytes stsd)
{
    w.begin("stbl");
    // The sample description box is copied whole from the front description.
    w.bytes(stsd);

    w.begin_full("stts", 0, 0);
    const auto durations = runs_of<uint32_t>(t.samples, [](const Sample& s) { return s.duration; });
    w.u32(static_cast<uint32_t>(durations.size()));
    for (const auto& [count, value] : durations) {
        w.u32(count);
        w.u32(value);
    }
    w.end();

    // ctts is written only when some offset is non-zero. Version 1 is used when any offset is
    // negative, since the value is stored as a signed word.
    if (std::ranges::any_of(t.samples, [](const Sample& s) { return s.composition != 0; })) {
        const bool negative = std::ranges::any_of(t.samples, [](const Sample& s) { return s.composition < 0; });
        w.begin_full("ctts", negative ? 1 : 0, 0);
        const auto offsets = runs_of<int32_t>(t.samples, [](const Sample& s) { return s.composition; });
        w.u32(static_cast<uint32_t>(offsets.size()));
        for (const auto& [count, value] : offsets) {
            w.u32(count);
            w.u32(static_cast<uint32_t>(value));
        }
        w.end();
    }

    // stss is omitted when every sample is sync, because its absence means exactly that.
    if (!std::ranges::all_of(t.samples, &Sample::sync)) {
        w.begin_full("stss", 0, 0);
        const auto syncs = std::ranges::count_if(t.samples, &Sample::sync);
        w.u32(static_cast<uint32_t>(syncs));
        for (size_t i = 0; i < t.samples.size(); ++i)
            if (t.samples[i].sync)
                w.u32(static_cast<uint32_t>(i + 1));
        w.end();
    }

    w.begin_full("stsz", 0, 0);
    // All sizes equal gives one shared size and no table. samples[0] exists because empty tracks
    // are rejected before this.
    const bool same = std::ranges::all_of(t.samples, [&](const Sample& s) { return s.size == t.samples[0].size; });
    w.u32(same ? t.samples[0].size : 0);
    w.u32(static_cast<uint32_t>(t.samples.size()));
    if (!same)
        for (const Sample& s : t.samples)
            w.u32(s.size);
    w.end();

    w.begin_full("stsc", 0, 0);
    // One entry per change in samples per chunk: counts 30,30,25 give (1,30),(3,25).
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // first chunk (from 1), samples per chunk
    for (size_t i = 0; i < t.chunks.size(); ++i)
        if (groups.empty() || groups.back().second != t.chunks[i].samples)
            groups.emplace_back(static_cast<uint32_t>(i + 1), t.chunks[i].samples);
    w.u32(static_cast<uint32_t>(groups.size()));
    for (const auto& [first, samples] : groups) {
        w.u32(first);
        w.u32(samples);
        w.u32(1);
    }
    w.end();

    // co64 is used as soon as any one chunk offset needs more than 32 bits.
    const bool wide = !std::ranges::all_of(t.chunks, [](const Chunk& c) { return fits32(c.offset); });
    w.begin_full(wide ? "co64" : "stco", 0, 0);
    w.u32(static_cast<uint32_t>(t.chunks.size()));
    for (const Chunk& c : t.chunks) {
        if (wide)
            w.u64(c.offset);
        else
            w.u32(static_cast<uint32_t>(c.offset));
    }
    w.end();
    w.end();
}

// Copies `parent`'s boxes but those named in `rebuilt`, whose places `rebuild` fills.
template <typename Rebuild>
bool copy_rebuilding(BoxWriter& w, Bytes parent, std::initializer_list<std::string_view> rebuilt,
                     std::initializer_list<std::string_view> dropped, Rebuild rebuild)
{
    // The rebuilt boxes keep their original positions, copied boxes are kept byte for byte, and
    // dropped ones vanish. Fails when the children do not parse or a rebuild fails.
    const auto boxes = children(parent);
    if (!boxes)
        return false;
    for (const Box& box : *boxes) {
        const std::string_view type(box.type.data(), 4);
        if (std::ranges::find(dropped, type) != dropped.end())
            continue;
        if (std::ranges::find(rebuilt, type) != rebuilt.end()) {
            if (!rebuild(box, body(parent, box)))
                return false;
        } else {
            w.bytes(whole(parent, box));
        }
    }
    return true;
}

// The track's length on the movie's clock (movie time scale), from its edits as the front
// description gives them, the last one reaching to the end of its samples.
uint64_t write_track(BoxWriter& w, Track& t, uint32_t movie_timescale, bool& ok)
{
    // `end` is the latest presentation end, taking composition offsets into account. `total` is
    // the summed decode duration that mdhd gets.
    int64_t dts = 0, end = 0, total = 0;
    for (const Sample& s : t.samples) {
        end = std::max(end, dts + s.composition + int64_t{s.duration});
        dts += s.duration;
    }
    total = dts;
    for (size_t i = 0; i < t.edits.size(); ++i) {
        Edit& e = t.edits[i];
        // Only a final, non-empty edit is stretched. e.g. end 90000 on a 90000 clock, media time
        // 0, movie clock 1000 gives 1000, rounded up.
        if (e.media_time >= 0 && i + 1 == t.edits.size())
            e.duration = static_cast<uint64_t>(
                av_rescale_rnd(std::max<int64_t>(end - e.media_time, 0), movie_timescale, t.timescale, AV_ROUND_UP));
    }
    uint64_t length = 0;
    for (const Edit& e : t.edits)
        length += e.duration;
    // With no edits, the track lasts until its presentation end, rescaled to the movie clock.
    if (t.edits.empty())
        length = static_cast<uint64_t>(av_rescale_rnd(end, movie_timescale, t.timescale, AV_ROUND_UP));

    const Bytes trak = t.trak;
    w.begin("trak");
    // Once `ok` is false, later tracks are not written at all; the caller then drops the whole
    // result.
    ok = ok && copy_rebuilding(w, trak, {"tkhd", "edts", "mdia"}, {}, [&](const Box& box, Bytes b) {
             if (box.is("tkhd")) {
                 const auto times = read_times(b, "tkhd");
                 if (times)
                     write_times(w, "tkhd", *times, length);
                 return times.has_value();
             }
             if (box.is("edts")) {
                 w.begin("edts");
                 const bool wide = !std::ranges::all_of(t.edits, [](const Edit& e) {
                     return fits32(e.duration) && e.media_time >= std::numeric_limits<int32_t>::min()
                            && e.media_time <= std::numeric_limits<int32_t>::max();
                 });
                 w.begin_full("elst", wide ? 1 : 0, 0);
                 w.u32(static_cast<uint32_t>(t.edits.size()));
                 for (const Edit& e : t.edits) {
                     if (wide) {
                         w.u64(e.duration);
                         w.u64(static_cast<uint64_t>(e.media_time));
                     } else {
                         w.u32(static_cast<uint32_t>(e.duration));
                         w.u32(static_cast<uint32_t>(e.media_time));
                     }
                     w.u32(e.rate);
                 }
                 w.end();
                 w.end();
                 return true;
             }
             w.begin("mdia");
             const bool done = copy_rebuilding(w, b, {"mdhd", "minf"}, {}, [&](const Box& part, Bytes pb) {
                 if (part.is("mdhd")) {
                     const auto times = read_times(pb, "mdhd");
                     if (times)
                         write_times(w, "mdhd", *times, static_cast<uint64_t>(total));
                     return times.has_value();
                 }
                 w.begin("minf");
                 const bool inner = copy_rebuilding(w, pb, {"stbl"}, {}, [&](const Box&, Bytes stbl) {
                     const auto tables = children(stbl);
                     const Box* stsd = tables ? child(*tables, "stsd") : nullptr;
                     const Box* stsz = tables ? child(*tables, "stsz") : nullptr;
                     // Samples the front description holds itself would be lost with it.
                     const Bytes sizes = stsz ? body(stbl, *stsz) : Bytes();
                     // Bytes 8–11 of the stsz body are its sample count. A non-zero count means
                     // the front description holds samples itself, which the rebuilt table would
                     // lose.
                     if (!stsd || sizes.size() < 12 || be32(sizes.data() + 8) != 0)
                         return false;
                     write_sample_table(w, t, whole(stbl, *stsd));
                     return true;
                 });
                 w.end();
                 return inner;
             });
             w.end();
             return done;
         });
    w.end();
    return length;
}

std::optional<std::vector<uint8_t>> plain_description(Bytes moov_body, std::vector<Track>& tracks)
{
    const auto boxes = children(moov_body);
    const Box* mvhd = boxes ? child(*boxes, "mvhd") : nullptr;
    const auto movie = mvhd ? read_times(body(moov_body, *mvhd), "mvhd") : std::nullopt;
    // A zero movie time scale is rejected because write_track rescales track lengths by it.
    if (!movie || movie->words[0] == 0)
        return std::nullopt;
    // The tracks first, for the movie's length; the header goes in front of them.
    BoxWriter trak_writer;
    // The movie length is the longest track length on the movie clock.
    uint64_t length = 0;
    bool ok = true;
    for (Track& t : tracks)
        length = std::max(length, write_track(trak_writer, t, movie->words[0], ok));
    if (!ok)
        return std::nullopt;

    BoxWriter w;
    w.begin("moov");
    bool traks_written = false;
    // mvex is dropped because the plain file has no fragments. All rebuilt tracks go where the
    // first trak was, and later trak boxes write nothing.
    ok = copy_rebuilding(w, moov_body, {"mvhd", "trak"}, {"mvex"}, [&](const Box& box, Bytes) {
        if (box.is("mvhd")) {
            write_times(w, "mvhd", *movie, length);
        } else if (!traks_written) {
            w.bytes(trak_writer.result());
            traks_written = true;
        }
        return true;
    });
    w.end();
    // end() wrote only a 32-bit size, so a larger moov is refused.
    if (!ok || w.result().size() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return w.result();
}

// Makes the box at `offset` a free box of `size` bytes (its header fits in `room` bytes): one write
// within a few bytes, so that a crash leaves it as it was or as meant.
bool make_free(int fd, uint64_t offset, uint64_t size, uint64_t room)
{
    // Starts with the 64-bit form: size word 1, the type, and room for the large size.
    std::array<uint8_t, 16> header{0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    size_t length = 8;
    // When the size fits in 32 bits the first word is overwritten with it, and only those 8 bytes
    // are written.
    if (fits32(size)) {
        for (int i = 0; i < 4; ++i)
            header[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 8; ++i)
            header[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (56 - 8 * i));
        length = 16;
    }
    // The new header must not spill past the old box's own bytes into what follows.
    if (length > room) {
        errno = EINVAL;
        return false;
    }
    return write_at(fd, header.data(), length, offset);
}

int errno_error()
{
    // Falls back to EIO when the failing call left errno at zero.
    return AVERROR(errno ? errno : EIO);
}

}  // namespace

MovieFinish finish_fragmented_movie(int fd, int steps)
{
    // The file's current size marks where the plain description will be appended.
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return {errno_error()};
    const auto file_size = static_cast<uint64_t>(st.st_size);
    const auto top = top_level(fd, file_size);
    if (!top)
        return {AVERROR_INVALIDDATA};
    const auto moov_at = std::ranges::find_if(*top, [](const Box& b) { return b.is("moov"); });
    // Exactly one moov is required; which one readers use would otherwise be unclear.
    if (moov_at == top->end() || std::ranges::count_if(*top, [](const Box& b) { return b.is("moov"); }) != 1)
        return {AVERROR_INVALIDDATA};
    const auto moov = read_box(fd, *moov_at);
    if (!moov)
        return {AVERROR_INVALIDDATA};
    const Bytes moov_body = Bytes(*moov).subspan(moov_at->header);
    const auto moov_boxes = children(moov_body);
    auto tracks = moov_boxes ? read_tracks(moov_body, *moov_boxes) : std::nullopt;
    if (!tracks)
        return {AVERROR_INVALIDDATA};

    std::vector<Box> fragment_tables;  // moof and mfra: free space once the plain description is there
    for (const Box& box : *top) {
        if (box.is("mfra"))
            fragment_tables.push_back(box);
        if (!box.is("moof"))
            continue;
        // A fragment before the moov would stay in view after step 2, so it is refused.
        if (box.offset < moov_at->offset)
            return {AVERROR_INVALIDDATA};
        const auto moof = read_box(fd, box);
        const auto parts = moof ? children(Bytes(*moof).subspan(box.header)) : std::nullopt;
        if (!parts)
            return {AVERROR_INVALIDDATA};
        for (const Box& part : *parts)
            if (part.is("traf") && !read_traf(body(Bytes(*moof).subspan(box.header), part), box.offset, *tracks))
                return {AVERROR_INVALIDDATA};
        fragment_tables.push_back(box);
    }
    // Tracks without samples are refused; write_sample_table reads the first sample of each.
    if (std::ranges::any_of(*tracks, [](const Track& t) { return t.samples.empty(); })
        || !chunks_in_media_data(*tracks, *top))
        return {AVERROR_INVALIDDATA};
    const auto plain = plain_description(moov_body, *tracks);
    if (!plain)
        return {AVERROR_INVALIDDATA};

    // 1. The plain description after everything; readers keep to the first one they find, the
    //    fragmented one, until it is gone.
    if (!write_at(fd, plain->data(), plain->size(), file_size) || fdatasync(fd) != 0) {
        // On a failed append or sync, the file is truncated back to its old size so no partial
        // description stays at its end.
        const int error = errno_error();
        if (ftruncate(fd, static_cast<off_t>(file_size)) == 0)
            (void)fdatasync(fd);
        return {error};
    }
    // With `steps` at 1 or less the file ends with both descriptions, and readers still take the
    // fragmented one.
    if (steps <= 1)
        return {};
    // 2. One free box from the fragmented description up to the plain one: readers pass over the
    //    fragments in one step (a fragment before any description would stop them) and find the
    //    plain description, whose samples are where they were.
    if (!make_free(fd, moov_at->offset, file_size - moov_at->offset, moov_at->size))
        return {errno_error()};
    // From here on the second value is true: the covering free box has been written.
    if (fdatasync(fd) != 0)
        return {errno_error(), true};
    if (steps <= 2)
        return {0, true};
    // 3. Inside it, the fragments' tables become free boxes of their own.
    for (const Box& box : fragment_tables)
        if (!write_at(fd, reinterpret_cast<const uint8_t*>("free"), 4, box.offset + 4))
            return {errno_error(), true};
    // Each type word is 4 bytes, written at offset 4 inside the box, so each box's size stays
    // unchanged.
    if (fdatasync(fd) != 0)
        return {errno_error(), true};
    if (steps <= 3)
        return {0, true};
    // 4. The covering box shrinks to the old description: the media data boxes are in view again.
    if (!make_free(fd, moov_at->offset, moov_at->size, moov_at->size) || fdatasync(fd) != 0)
        return {errno_error(), true};
    // After the shrink the old moov is a free box of its own size, and the freed tables and media
    // data boxes follow it at the top level.
    return {0, true};
}
