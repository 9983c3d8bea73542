/*
 * Turns the byte stream of a RIP connection into changes to a job record and calls on the print
 * engine. Run repeats Round, which takes at most one frame: header, remaining parameters, then the
 * action for its letter. Setup frames gather in parameters_ until the first D or L frame starts
 * the job; from then on target() points them at the running job's header. D frames fill line
 * slots, L commits them and E ends the job. Three flags steer the loop: started_ for job
 * ownership, lost_ for a dead connection and refused_ for a job the machine would not take.
 */
#include "network/rip/data_port_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rip {
namespace {
constexpr std::size_t kSkipChunk = 64 * 1024;
}

DataPortSession::DataPortSession(DataPortIntake& intake, ByteReader reader)
    : intake_(intake), read_(std::move(reader)) {}

// Before the job start the frames fill the connection's own record; the running job's header is changed only
// by the frames the design lets through while it runs.
JobHeader& DataPortSession::target() { return started_ ? intake_.Running() : parameters_; }

// The engine's state counts only once this connection has started its job; before that it may
// describe another producer's job.
bool DataPortSession::aborting() { return lost_ || (started_ && intake_.JobState() == printengine::kJobAborting); }

bool DataPortSession::printing() { return started_ && intake_.JobState() == printengine::kJobPrinting; }

void DataPortSession::log(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer message to 255 characters plus the terminating zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    intake_.Log(text);
}

void DataPortSession::Run() {
    while (Round()) {
    }
}

bool DataPortSession::Round() {
    std::uint8_t header[kFrameHeaderSize];
    int got = 0;
    // Checked before reading, so a job aborted between two frames is ended without waiting for
    // more bytes.
    if (!aborting()) {
        got = read_(header, kFrameHeaderSize);
        if (got < 0) {
            log("DataPort read error (port closed ?)");
            lost_ = true;
            // The state is set before End below, so the engine ends this job as an aborted one and
            // not as a complete one.
            if (started_) intake_.SetJobState(printengine::kJobAborting);
        }
    }
    // Catches both the abort seen before the read and the loss that the read itself has just
    // recorded in lost_.
    if (aborting()) {
        log("PrintJob aborted");
        // Only the job this connection started is ended: another producer's job is not ours to end.
        if (started_) intake_.End();
        started_ = false;
        return false;
    }
    // Nothing arrived in time, which is no error: the next round looks at the abort state again
    // and then waits anew.
    if (got == 0) return true;
    Frame frame = DecodeFrameHeader(header);
    if (!frame.marked) {
        log("DataPort command error");
        intake_.RaiseError(kErrorRipCommand, kCommandNotX);
        return true;
    }
    // Parameters beyond the fixed header are taken off the stream before the letter is looked at,
    // even for a frame that is then ignored; otherwise the next header would be read from the
    // middle of this frame.
    if (const int rest = ParametersToFollow(frame); rest > 0) {
        std::uint8_t more[kMaxParameters];
        if (read_(more, rest) != rest) {
            log("DataPort parameters read error");
            intake_.RaiseError(kErrorRipCommand, kCommandIncomplete);
            return true;
        }
        AddParameters(frame, more, rest);
    }
    switch (frame.letter) {
    case 'D': dataLine(frame); break;
    case 'E':
        if (started_) intake_.End();
        started_ = false;
        return false;
    case 'G':
        // Once the job prints, its header must stay as it is, so this and the other setup letters
        // are dropped without an error. Between start and printing they still change the running
        // header.
        if (!printing()) greyLevels(frame);
        break;
    case 'H':
        if (!printing()) {
            JobHeader& h = target();
            // The table is filled with 1 first, so the part a short frame does not cover holds 1
            // and not the values of an earlier H frame.
            std::fill(std::begin(h.hTable), std::end(h.hTable), 1);
            std::memcpy(h.hTable, frame.p, std::min<int>(frame.count, kColourBytes));
        }
        break;
    case 'J':
        if (!printing()) jobName(frame);
        break;
    case 'L':
        // A commit may be the frame that starts the job. If the start fails there is no line to
        // commit, and refused_ decides below whether the connection goes on.
        if (!started_ && !startJob()) break;
        intake_.CommitLine();
        break;
    case 'O':
        if (!printing()) {
            const TwoWords w = DecodeTwoWords(frame);
            target().xOffset = w.first;
            target().firstFeedOffset = w.second;
        }
        break;
    case 'P':
        if (!printing()) {
            JobHeader& h = target();
            h.passes = frame.p[0];
            // Parameters the frame leaves out keep their earlier values: with a count of 2, passes
            // and direction change while pValue and hq stay.
            if (frame.count > 1) h.direction = frame.p[1];
            if (frame.count > 2) h.pValue = frame.p[2];
            if (frame.count > 3) h.hq = frame.p[3];
        }
        break;
    case 'R':
        if (!printing()) {
            const Resolution r = DecodeResolution(frame);
            target().xResolution = r.x;
            target().yResolution = r.y;
        }
        break;
    case 'S':
        log("Start job cmd");
        // S only notes the size; the engine is not called until a D or L frame. A second S after
        // the start raises an error and leaves the running job's size alone.
        if (!started_) {
            const StartOfJob s = DecodeStartOfJob(frame);
            parameters_.width = s.width;
            parameters_.height = s.height;
        } else {
            intake_.RaiseError(kErrorRipCommand, kCommandStartWhileRunning);
        }
        break;
    case 'U':
        if (!printing()) {
            log("UUID");
            const std::string uuid = DecodeText(frame, kUuidLimit);
            JobHeader& h = target();
            // Cleared first, so a shorter UUID leaves no tail of an earlier one behind.
            std::memset(h.uuid, 0, sizeof h.uuid);
            std::memcpy(h.uuid, uuid.data(), uuid.size());
        }
        break;
    case 'Y':
        // Before the start there is no layout to size: the height waits in the parameters.
        if (started_) intake_.SetHeight(DecodeHeight(frame));
        else parameters_.height = static_cast<std::int32_t>(DecodeHeight(frame));
        break;
    default: intake_.RaiseError(kErrorRipCommand, kCommandNotX); break;
    }
    // startJob sets refused_ deep inside a D or L frame; here it becomes the signal for Run to
    // stop.
    return !refused_;
}

// After a plain failure started_ stays false, so the next D or L frame tries again with whatever
// parameters have arrived by then. Only a pending machine error makes the refusal final.
bool DataPortSession::startJob() {
    if (intake_.Start(parameters_)) {
        started_ = true;
        return true;
    }
    const JobHeader& h = parameters_;
    log("StartJob Failed: w=%d, h=%d, rx=%d, ry=%d, npass=%d, dpd=%d", h.width, h.height, h.xResolution,
        h.yResolution, h.passes, h.advances[printengine::kIndexLevelCode]);
    // No later frame may start the job half-way once the error is answered: the whole job is refused and the
    // RIP sees its connection closed, while the status port says why.
    if (intake_.ErrorPending()) {
        log("DataPort job refused: printer error condition");
        refused_ = true;
    }
    return false;
}

// Reads past count bytes in pieces, so a large length never needs a buffer of its size: 150000
// bytes go as 65536, 65536 and 18928. A count of 0 reads nothing and succeeds; a short read
// returns false.
bool DataPortSession::skip(std::uint32_t count) {
    scratch_.resize(std::min<std::size_t>(count, kSkipChunk));
    while (count > 0) {
        const int n = static_cast<int>(std::min<std::size_t>(count, scratch_.size()));
        if (read_(scratch_.data(), n) != n) return false;
        count -= n;
    }
    return true;
}

void DataPortSession::dataLine(const Frame& frame) {
    const DataLine line = DecodeDataLine(frame);
    // A line that is not taken is still read past, so the next frame is found where the RIP put it.
    if (!started_ && !startJob()) {
        // After a refusal the data is left unread, because the connection closes at the end of
        // this round.
        if (!refused_ && !line.noData && !skip(line.length)) log("DataPort dataline read error");
        return;
    }
    if (line.noData) return;
    // A negative lineLength is raised to 0 before the unsigned comparison; -1 would otherwise turn
    // into 4294967295 and let every length through to the slot.
    if (line.length > static_cast<std::uint32_t>(std::max(intake_.Running().lineLength, 0))) {
        intake_.RaiseError(kErrorRipParameter, kParameterLineLength);
        if (!skip(line.length)) log("DataPort dataline read error");
        return;
    }
    // The bytes go straight into the channel's slot without a copy in between. They count as a
    // line only when an L frame commits them.
    if (line.length > 0 && read_(intake_.LineSlot(line.channel), static_cast<int>(line.length)) !=
                               static_cast<int>(line.length))
        log("DataPort dataline read error");
}

void DataPortSession::greyLevels(const Frame& frame) {
    JobHeader& h = target();
    // Zero means not set yet, so the R and P frames must come before G.
    if (h.xResolution == 0 || h.yResolution == 0 || h.passes == 0) {
        intake_.RaiseError(kErrorRipCommand, kCommandGreyOrder);
        return;
    }
    const GreyLevels g = DecodeGreyLevels(frame, h.levelMap);
    h.advances[printengine::kIndexLevelCode] = g.levelCode;
    h.advances[printengine::kIndexInputBits] = g.inputBits;
    h.advances[printengine::kIndexHeadBits] = g.headBits;
    // Stored before the outcome is tested, since the log line below prints the levels from the
    // header.
    std::copy(std::begin(g.levelMap), std::end(g.levelMap), h.levelMap);
    if (g.outcome == GreyOutcome::Ok) return;
    if (g.outcome == GreyOutcome::BadExtendedSyntax) log("XG: invalid extended syntax");
    else log("XG: dpd=%d levels=%d,%d,%d", g.levelCode, h.levelMap[1], h.levelMap[2], h.levelMap[3]);
    intake_.RaiseError(kErrorRipParameter, kParameterGreyLevels);
}

void DataPortSession::jobName(const Frame& frame) {
    JobHeader& h = target();
    const std::string name = DecodeText(frame, kJobNameLimit);
    log("Job name");
    std::memset(h.name, 0, sizeof h.name);
    std::memcpy(h.name, name.data(), name.size());
    if (!intake_.OrderNumberRequired()) return;
    // The decoder is given the previous order number, so it has to run before that field is
    // cleared.
    const std::string order = DecodeOrderNumber(name, h.orderNumber);
    std::memset(h.orderNumber, 0, sizeof h.orderNumber);
    // Cut to one byte less than the field, which keeps the zero from the memset as terminator.
    std::memcpy(h.orderNumber, order.data(), std::min(order.size(), sizeof h.orderNumber - 1));
    if (order.empty()) intake_.EnterLocalMode();
}
}  // namespace rip
