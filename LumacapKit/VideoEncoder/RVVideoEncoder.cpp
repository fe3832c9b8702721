/*
 * Gets H.264 out of a file-writing encoder by reading its files as they grow. The first picture
 * after encodeWithBlock also goes to a header writer, whose short file is finished at once and
 * parsed for its avcC record. That record gives the NAL length size and goes to the params block,
 * and only then does the read queue follow the stream file. There, top-level boxes are skipped up
 * to mdat, and length-prefixed units are cut out, grouped into frames and paired with the oldest
 * queued picture time. Past swapSize_ the writer rotates through kStreamFiles files.
 */
#include "RVVideoEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "LumacapKit/VideoEncoder/MP4Atom.h"
#include "LumacapKit/VideoEncoder/NALUnit.h"
#include "Platform/Core/KitLog.h"

namespace {

constexpr const char* kParameterFileName = "ravo_parser.mp4";
constexpr const char* kStreamFileFormat = "ravo_cap_%d.mp4";
constexpr const char* kFolderPattern = "lumacap-video-XXXXXX";
constexpr const char* kReadQueueLabel = "lumacap_video_encoder_read";

constexpr uint32_t kMDAT = MP4Atom::fourCC("mdat");
// Size, then type, each 4 bytes big-endian.
constexpr int kBoxHeader = 8;
constexpr int kLargeSize = 8;          // the 64-bit size after a box size of 1
constexpr int64_t kStsdEntries = 8;    // version, flags and entry count
constexpr int64_t kAvc1Children = 78;  // the visual sample entry's fields
constexpr uint8_t kTrackEnabled = 0x01;
constexpr double kBitRateWindow = 1.0;  // seconds counted by bitspersecond

uint64_t bigEndian(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// Number 2 gives ravo_cap_2.mp4.
std::string streamFileName(int number)
{
    char name[64];
    snprintf(name, sizeof name, kStreamFileFormat, number);
    return name;
}

}  // namespace

std::shared_ptr<RVVideoEncoder> RVVideoEncoder::encoderForHeight(int height, int width, int averageBitRate)
{
    // Built inside a shared_ptr before init because later steps take weak_from_this; a failed init
    // drops it, and its destructor removes whatever folder was made.
    std::shared_ptr<RVVideoEncoder> encoder(new RVVideoEncoder(height, width, averageBitRate));
    std::lock_guard lock(encoder->objectLock_);
    if (!encoder->initForHeight(height, width))
        return nullptr;
    return encoder;
}

RVVideoEncoder::RVVideoEncoder(int height, int width, int averageBitRate)
    : height_(height),
      width_(width),
      averageBitRate_(averageBitRate),
      readQueue_(std::make_unique<platform::SerialQueue>(kReadQueueLabel))
{}

bool RVVideoEncoder::initForHeight(int height, int width)
{
    // A folder of our own: nobody else can plant links or files under the fixed names.
    std::string folder = (std::filesystem::temp_directory_path() / kFolderPattern).string();
    // mkdtemp replaces the XXXXXX in place, so folder holds the real path afterwards.
    if (!mkdtemp(folder.data())) {
        RV_LOGE("-[RVVideoEncoder initForHeight:andWidth:]", "cannot make a temporary folder: %s", strerror(errno));
        return false;
    }
    folder_ = folder;
    headerWriter_ = VideoEncoder::encoderForPath(folder_ + "/" + kParameterFileName, height, width, averageBitRate_);
    // Set before makeFilename, which builds the name from it.
    currentFile_ = 1;
    writer_ = VideoEncoder::encoderForPath(makeFilename(), height, width, averageBitRate_);
    // Fails if either writer could not be made; the folder stays for the destructor to remove.
    return headerWriter_ && writer_;
}

RVVideoEncoder::~RVVideoEncoder()
{
    {
        std::lock_guard lock(objectLock_);
        // Marks the encoder shut down first, so read-queue tasks that take objectLock_ after this
        // return without touching writers or files.
        stopReadingLocked();
        writer_.reset();
    }
    // Done outside objectLock_ because queued tasks take that lock.
    readQueue_.reset();  // runs what is queued, then ends
    // Closed only after the queue has ended, since queued reads use this descriptor.
    if (inputFile_ >= 0)
        ::close(inputFile_);
    if (!folder_.empty()) {
        ::unlink((folder_ + "/" + kParameterFileName).c_str());
        // Every name the rotation could have used is removed, since which ones exist depends on
        // how many swaps ran.
        for (int number = 1; number <= kStreamFiles; ++number)
            ::unlink((folder_ + "/" + streamFileName(number)).c_str());
        ::rmdir(folder_.c_str());
    }
    RV_LOGI("-[RVVideoEncoder dealloc]", "Dealloc!");
}

std::string RVVideoEncoder::makeFilename() const
{
    return folder_ + "/" + streamFileName(currentFile_);
}

void RVVideoEncoder::encodeWithBlock(OutputBlock block, ParamsBlock onParams)
{
    std::lock_guard lock(objectLock_);
    outputBlock_ = std::move(block);
    paramsBlock_ = std::move(onParams);
    // Makes the next picture go through the parameter step again.
    needParams_ = true;
    bitspersecond_ = 0;
    // Cleared on the read queue, which owns the pending units and firstpts_, so this runs after
    // any reading already queued.
    readQueue_->async([this] {
        pendingNALU_.clear();
        firstpts_ = -1;
    });
}

void RVVideoEncoder::encodeFrame(const platform::SampleBuffer& sample)
{
    // Only samples whose data is ready and that carry an image are encoded, and the result is not
    // reported.
    if (sample.dataReady && sample.imageBuffer)
        (void)encode(sample.imageBuffer, sample.presentationTime, sample.duration, true);
}

bool RVVideoEncoder::encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::SampleTime pts,
                                       platform::SampleTime duration)
{
    return encode(pixelBuffer, pts, duration, false);
}

bool RVVideoEncoder::encode(const platform::PixelBufferRef& picture, platform::SampleTime pts,
                            platform::SampleTime duration, bool fromSample)
{
    std::lock_guard lock(objectLock_);
    if (shutDown_)
        return false;
    // Only the first picture after encodeWithBlock; needParams_ is cleared before trying, so a
    // failure is not retried on the next picture.
    if (needParams_) {
        needParams_ = false;
        if (!headerWriter_ || !headerWriter_->encodeFrame(picture, pts, duration)) {
            // For pictures from a sample buffer a failed header write is ignored and the picture
            // still goes to the stream writer; for pixel buffers the header writer is cancelled
            // and dropped, and the picture is not encoded.
            if (!fromSample) {
                RV_LOGE("-[RVVideoEncoder encodePixelBuffer:PTS:Duration:]", "encodeFrame failed!");
                if (headerWriter_)
                    headerWriter_->cancelWriting();
                headerWriter_.reset();
                return false;
            }
        } else {
            // The handler holds a weak reference so a pending finish does not keep the encoder
            // alive. It reports a parse failure and drops the header writer only on the
            // pixel-buffer path.
            std::weak_ptr<RVVideoEncoder> weak = weak_from_this();
            headerWriter_->finishWithCompletionHandler([weak, fromSample] {
                auto self = weak.lock();
                if (!self)
                    return;
                const bool parsed = self->onParamsCompletion();
                if (fromSample)
                    return;
                std::lock_guard relock(self->objectLock_);
                if (!parsed && !self->shutDown_)
                    RV_LOGE("-[RVVideoEncoder encodePixelBuffer:PTS:Duration:]", "Parse params failed!");
                self->headerWriter_.reset();
            });
        }
    }

    const double seconds = pts.seconds();
    {
        // One time per picture offered to the stream writer, in order; the read side takes one for
        // each frame it assembles.
        std::lock_guard timesLock(timesLock_);
        times_.push_back(seconds);
    }

    // No swap happens before a stream file is being followed (readSource_ is set only then) nor
    // while a swap is still in progress.
    if (!swapping_ && readSource_ && writer_) {
        struct stat st {};
        if (::stat(writer_->path().c_str(), &st) == 0 && st.st_size >= swapSize_) {
            swapping_ = true;
            // Wraps from kStreamFiles back to 1, reusing that file name.
            currentFile_ = currentFile_ == kStreamFiles ? 1 : currentFile_ + 1;
            RV_LOGI("-[RVVideoEncoder encodePixelBuffer:PTS:Duration:]", "Swap to file %d", currentFile_);
            std::shared_ptr<VideoEncoder> old = std::move(writer_);
            writer_ = VideoEncoder::encoderForPath(makeFilename(), height_, width_, averageBitRate_);
            // Stops growth events on the old file; its remainder is read by swapFiles once the
            // file is finished.
            readSource_.reset();
            std::weak_ptr<RVVideoEncoder> weak = weak_from_this();
            // The finish is started from the read queue, and its completion queues swapFiles there
            // too, so draining runs after every update already queued for the old file; the
            // captured old keeps the writer alive until its finish is started.
            readQueue_->async([this, weak, old] {
                old->finishWithCompletionHandler([weak, path = old->path()] {
                    if (auto self = weak.lock())
                        self->readQueue_->async([raw = self.get(), path] { raw->swapFiles(path); });
                });
            });
        }
    }

    // After a swap the picture goes to the new writer.
    const bool encoded = writer_ && writer_->encodeFrame(picture, pts, duration);
    if (!encoded) {
        // No frame will come for this picture, so its time must not go to a later one.
        std::lock_guard timesLock(timesLock_);
        // Only this picture's own time is taken back, matched by value at the tail.
        if (!times_.empty() && times_.back() == seconds)
            times_.pop_back();
    }
    return encoded;
}

std::vector<uint8_t> RVVideoEncoder::getConfigData() const
{
    // A copy of the record, empty until the header file has been parsed.
    std::lock_guard lock(objectLock_);
    return avcC_;
}

bool RVVideoEncoder::parseParams(const std::string& path)
{
    auto file = std::make_shared<const MP4File>(path.c_str());
    if (!file->valid())
        return false;
    // A pseudo box spanning the whole file, so the top-level boxes are its children.
    auto root = MP4Atom::atomAt(0, file->size(), MP4Atom::fourCC("file"), file);
    auto moov = root ? root->childOfType(MP4Atom::fourCC("moov"), 0) : nullptr;
    if (!moov)
        return false;
    std::shared_ptr<MP4Atom> trak;
    moov->setChildOffset(0);
    while (auto child = moov->nextChild()) {
        if (child->type() != MP4Atom::fourCC("trak"))
            continue;
        auto tkhd = child->childOfType(MP4Atom::fourCC("tkhd"), 0);
        const auto flags = tkhd ? tkhd->readAt(0, 4) : std::vector<uint8_t>{};
        // Byte 3 holds the lowest flag bits of the track header's version-and-flags word; the
        // first enabled track is used.
        if (flags.size() == 4 && (flags[3] & kTrackEnabled)) {
            trak = child;
            break;
        }
    }
    std::shared_ptr<MP4Atom> box = trak;
    // Each step takes the first child of that type, and any missing box ends the search.
    for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
        if (!box)
            return false;
        box = box->childOfType(MP4Atom::fourCC(type), 0);
    }
    // The start offsets skip the fields ahead of each box's children, so scanning begins at the
    // first nested box.
    auto avc1 = box ? box->childOfType(MP4Atom::fourCC("avc1"), kStsdEntries) : nullptr;
    auto avcC = avc1 ? avc1->childOfType(MP4Atom::fourCC("avcC"), kAvc1Children) : nullptr;
    if (!avcC)
        return false;
    auto record = avcC->readAt(0, avcC->length());
    // Byte 4 must exist to read the length size.
    if (record.size() < 5)
        return false;
    // The file is read without objectLock_; only the results are stored under it.
    std::lock_guard lock(objectLock_);
    // Low two bits plus one: 3 gives 4-byte NAL lengths, which readAndDeliver then expects before
    // every unit.
    lengthSize_ = (record[4] & 3) + 1;
    avcC_ = std::move(record);
    return true;
}

bool RVVideoEncoder::onParamsCompletion()
{
    {
        std::lock_guard lock(objectLock_);
        // Returns true when shut down, so the caller logs no parse failure.
        if (shutDown_)
            return true;
    }
    if (!parseParams(folder_ + "/" + kParameterFileName))
        return false;
    std::lock_guard lock(objectLock_);
    if (shutDown_)
        return true;
    // Through the read queue, so that the record is out before the first frame.
    readQueue_->async([this, record = avcC_] {
        ParamsBlock block;
        {
            std::lock_guard relock(objectLock_);
            // Copied under the lock and called without it, so the block may call back into the
            // encoder.
            block = paramsBlock_;
        }
        if (block)
            block(record);
    });
    // Clears swapping_ so a swap can happen once the stream file is being read.
    swapping_ = false;
    // Reading starts at the stream file the writer holds now.
    if (writer_)
        readQueue_->async([this, path = writer_->path()] { startReading(path); });
    return true;
}

// On the read queue.
void RVVideoEncoder::startReading(const std::string& path)
{
    std::lock_guard lock(objectLock_);
    if (shutDown_)
        return;
    // O_NOFOLLOW makes the open fail if that name is a symbolic link.
    inputFile_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (inputFile_ < 0) {
        RV_LOGE("-[RVVideoEncoder onParamsCompletion]", "cannot read %s: %s", path.c_str(), strerror(errno));
        return;
    }
    // Its callback runs onFileUpdate on the read queue whenever the file has grown.
    readSource_ = std::make_unique<platform::FileReadSource>(inputFile_, *readQueue_, [this] { onFileUpdate(); });
    readSource_->resume();
}

// On the read queue, once the old stream file is complete.
void RVVideoEncoder::swapFiles(const std::string& oldPath)
{
    // Only a file whose mdat header was found can be drained, and its end comes from that header.
    if (inputFile_ >= 0 && foundMDAT_) {
        uint8_t size[4];
        int64_t end = -1;
        if (::pread(inputFile_, size, sizeof size, static_cast<off_t>(posMDAT_)) == sizeof size) {
            const uint64_t boxSize = bigEndian(size, 4);
            uint8_t large[kLargeSize];
            // Example: an mdat at 40 with size 1000 ends at 1040, so with the read position at 900
            // the last 140 bytes are read. Size 1 uses the 64-bit size after the header; sizes 0
            // and below 8 leave end at -1, and nothing is drained.
            if (boxSize == 1
                && ::pread(inputFile_, large, sizeof large, static_cast<off_t>(posMDAT_ + kBoxHeader))
                       == static_cast<ssize_t>(sizeof large))
                end = static_cast<int64_t>(posMDAT_ + bigEndian(large, kLargeSize));
            else if (boxSize >= kBoxHeader)
                end = static_cast<int64_t>(posMDAT_ + boxSize);
        }
        const off_t position = lseek(inputFile_, 0, SEEK_CUR);
        if (end > position)
            readAndDeliver(end - position);
    }
    if (inputFile_ >= 0)
        ::close(inputFile_);
    // The reader's cursor state is reset so the next file is scanned from its first box. Pending
    // units are kept, so the old file's last frame goes out when the new file's first frame
    // starts.
    inputFile_ = -1;
    foundMDAT_ = false;
    bytesToNextAtom_ = 0;
    unreadable_ = false;
    ::unlink(oldPath.c_str());

    std::string path;
    {
        std::lock_guard lock(objectLock_);
        // No new file is opened after shutdown.
        if (shutDown_ || !writer_) {
            swapping_ = false;
            return;
        }
        path = writer_->path();
    }
    startReading(path);
    // Cleared only after the new file is opened, so encode cannot start another swap in between.
    swapping_ = false;
}

int64_t RVVideoEncoder::available() const
{
    struct stat st {};
    // Bytes between the read position and the file's current end; 0 when either cannot be found.
    if (fstat(inputFile_, &st) != 0)
        return 0;
    const off_t position = lseek(inputFile_, 0, SEEK_CUR);
    return position < 0 ? 0 : static_cast<int64_t>(st.st_size - position);
}

bool RVVideoEncoder::readExactly(uint8_t* into, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(inputFile_, into + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // On a short read the position goes back by what was read, so a failed call leaves the
            // file where it was and the bytes are read again later.
            lseek(inputFile_, -static_cast<off_t>(done), SEEK_CUR);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// On the read queue, whenever the stream file has grown.
void RVVideoEncoder::onFileUpdate()
{
    if (inputFile_ < 0 || unreadable_)
        return;
    int64_t left = available();
    // Header reading and body skipping both wait for at least 9 unread bytes.
    while (!foundMDAT_ && left >= kBoxHeader + 1) {
        // A nonzero bytesToNextAtom_ means a box body from an earlier call is still being skipped.
        if (bytesToNextAtom_ == 0) {
            const off_t position = lseek(inputFile_, 0, SEEK_CUR);
            uint8_t header[kBoxHeader];
            if (!readExactly(header, sizeof header))
                return;
            left -= kBoxHeader;
            uint64_t size = bigEndian(header, 4);
            const auto type = static_cast<uint32_t>(bigEndian(header + 4, 4));
            int64_t headerLength = kBoxHeader;
            if (size == 1) {
                uint8_t large[kLargeSize];
                if (left < kLargeSize || !readExactly(large, sizeof large)) {
                    lseek(inputFile_, position, SEEK_SET);  // whole header next time
                    return;
                }
                left -= kLargeSize;
                size = bigEndian(large, kLargeSize);
                headerLength += kLargeSize;
            }
            if (type == kMDAT) {
                foundMDAT_ = true;
                // posMDAT_ is where mdat's header starts; the read position is now past that
                // header, at the first length prefix.
                posMDAT_ = static_cast<uint64_t>(position);
                break;
            }
            // A box that runs to the end of the file, or that is shorter than its own header,
            // leaves nothing to find after it.
            if (size == 0 || size < static_cast<uint64_t>(headerLength) || size > uint64_t(INT64_MAX)) {
                RV_LOGE("-[RVVideoEncoder onFileUpdate]", "cannot follow the stream file: box size %llu",
                        static_cast<unsigned long long>(size));
                unreadable_ = true;
                return;
            }
            // Example: a box of size 32 with an 8-byte header leaves 24 to skip; if only 20 of
            // them have arrived, the other 4 are skipped on a later call.
            bytesToNextAtom_ = static_cast<int64_t>(size) - headerLength;
        }
        const int64_t skip = std::min(bytesToNextAtom_, left);
        lseek(inputFile_, static_cast<off_t>(skip), SEEK_CUR);
        bytesToNextAtom_ -= skip;
        left -= skip;
    }
    // The bytes after the mdat header are NAL units, read as far as they have arrived.
    if (foundMDAT_ && left > 0)
        readAndDeliver(left);
}

void RVVideoEncoder::readAndDeliver(int64_t count)
{
    // Set by parseParams before reading ever starts, so it is 1 to 4 and fits prefix.
    const auto prefixSize = static_cast<size_t>(lengthSize_);
    // A tail no longer than one prefix is left for a later call.
    while (count > static_cast<int64_t>(prefixSize)) {
        uint8_t prefix[4];
        if (!readExactly(prefix, prefixSize))
            return;
        count -= static_cast<int64_t>(prefixSize);
        const auto length = static_cast<int64_t>(bigEndian(prefix, static_cast<int>(prefixSize)));
        // Example with 4-byte prefixes and 100 bytes available: a length of 60 is read, leaving
        // 36; a next length of 40 exceeds the 32 bytes behind its prefix, so nothing of that unit
        // is taken now.
        if (length > count) {
            lseek(inputFile_, -static_cast<off_t>(prefixSize), SEEK_CUR);  // read when more has arrived
            return;
        }
        std::vector<uint8_t> unit(static_cast<size_t>(length));
        if (!readExactly(unit.data(), unit.size())) {
            // readExactly has already undone the partial unit; this puts the prefix back too.
            lseek(inputFile_, -static_cast<off_t>(prefixSize), SEEK_CUR);
            return;
        }
        count -= length;
        // Zero-length units are skipped, so every unit reaching onNALU has a header byte.
        if (!unit.empty())
            onNALU(std::move(unit));
    }
}

bool RVVideoEncoder::startsNewFrame(int previousType, int previousIdc, std::span<const uint8_t> unit)
{
    // After a unit of type above 5, the next unit never opens a frame, so such units stay grouped
    // with the slices after them.
    if (unit.empty() || previousType > 5)
        return false;
    const int type = unit[0] & 0x1f;
    const int idc = unit[0] & 0x60;
    // A switch between a zero and a nonzero nal_ref_idc starts a frame; two different nonzero
    // values do not.
    if (idc != previousIdc && (idc == 0 || previousIdc == 0))
        return true;
    // An IDR slice after a non-IDR unit starts a frame.
    if (type == 5 && previousType != 5)
        return true;
    if (type < 1 || type > 5)
        return false;
    NALUnit reader(unit.data(), static_cast<int>(unit.size()));
    reader.SkipBits(8);
    // Otherwise a slice whose first macroblock is 0 starts a frame: the header byte is skipped and
    // ue(v) is read. A code that runs out reads as 0 and so also starts one.
    return reader.NextUE() == 0;  // first_mb_in_slice
}

void RVVideoEncoder::onNALU(std::vector<uint8_t> unit)
{
    // The collected units go out as one frame before the unit that opens the next frame, so the
    // latest frame waits for a following unit.
    if (!pendingNALU_.empty() && startsNewFrame(prev_nal_type_, prev_nal_idc_, unit)) {
        onEncodedFrame();
        pendingNALU_.clear();
    }
    prev_nal_type_ = unit[0] & 0x1f;
    prev_nal_idc_ = unit[0] & 0x60;
    if (pendingNALU_.empty())
        pendingNALU_.reserve(2);
    pendingNALU_.push_back(std::move(unit));
}

void RVVideoEncoder::onEncodedFrame()
{
    double pts = 0;
    {
        std::lock_guard lock(timesLock_);
        if (times_.empty()) {
            RV_LOGI("-[RVVideoEncoder onEncodedFrame]", "no pts for buffer");
        } else {
            // Frames take times in the order pictures were queued; with none queued, the frame
            // goes out at 0.
            pts = times_.front();
            times_.pop_front();
            if (firstpts_ < 0)
                firstpts_ = pts;
            // Only frames within the first second after the first time add to bitspersecond_: with
            // firstpts_ at 10.0, a frame at 10.5 counts and one at 11.0 does not.
            if (pts < firstpts_ + kBitRateWindow) {
                int64_t bytes = 0;
                for (const auto& unit : pendingNALU_)
                    bytes += static_cast<int64_t>(unit.size());
                bitspersecond_ += static_cast<int32_t>(8 * bytes);
            }
        }
    }
    OutputBlock block;
    {
        std::lock_guard lock(objectLock_);
        // Copied under objectLock_ and called without it, so the block may call into the encoder.
        block = outputBlock_;
    }
    // pendingNALU_ is passed as it is; the caller clears it once the block returns.
    if (block)
        block(pendingNALU_, pts);
}

void RVVideoEncoder::stopReadingLocked()
{
    // Needs objectLock_ held. shutDown_ is set first, so tasks already queued see it.
    shutDown_ = true;
    readSource_.reset();
    // Cancelled, not waited for: nothing else may ever finish it.
    if (headerWriter_)
        headerWriter_->cancelWriting();
    headerWriter_.reset();
}

void RVVideoEncoder::shutdown()
{
    std::lock_guard lock(objectLock_);
    stopReadingLocked();
    // The stream writer is finished with no handler and dropped; with both blocks cleared, frames
    // assembled afterwards are not delivered.
    if (writer_)
        writer_->finishWithCompletionHandler({});
    writer_.reset();
    outputBlock_ = nullptr;
    paramsBlock_ = nullptr;
}
