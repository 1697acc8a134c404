#include <gtest/gtest.h>
#include <string>

#include "packet_merger.h"

namespace {

// A packet as the demuxer makes it: refcounted payload, no pts for configuration packets.
AVPacket *make_packet(const std::string &payload, bool config) {
    AVPacket *p = av_packet_alloc();
    EXPECT_EQ(av_new_packet(p, (int) payload.size()), 0);
    memcpy(p->data, payload.data(), payload.size());
    p->pts = p->dts = config ? AV_NOPTS_VALUE : 1000;
    return p;
}

// Passes each packet through one merger; returns the payloads that come out.
std::vector<std::string> merge_all(const std::vector<std::pair<std::string, bool>> &in) {
    struct tv_packet_merger merger;
    tv_packet_merger_init(&merger);
    std::vector<std::string> out;
    for (const auto &[payload, config] : in) {
        AVPacket *p = make_packet(payload, config);
        EXPECT_TRUE(tv_packet_merger_merge(&merger, p));
        out.emplace_back((const char *) p->data, (size_t) p->size);
        // FFmpeg's readers may look past the end: the padding must be there and zeroed.
        for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) {
            EXPECT_EQ(p->data[p->size + i], 0);
        }
        av_packet_free(&p);
    }
    tv_packet_merger_destroy(&merger);
    return out;
}

TEST(PacketMerger, PrefixesTheLastConfigToTheNextPacketOnce) {
    const struct {
        const char *what;
        std::vector<std::pair<std::string, bool>> in;
        std::vector<std::string> out;
    } cases[] = {
        {"no config", {{"frame1", false}, {"frame2", false}}, {"frame1", "frame2"}},
        {"config then frames",
         {{"SPSPPS", true}, {"key", false}, {"p", false}},
         {"SPSPPS", "SPSPPSkey", "p"}},
        {"a newer config replaces the pending one",
         {{"old", true}, {"new", true}, {"key", false}},
         {"old", "new", "newkey"}},
        {"config again mid-stream",
         {{"A", true}, {"k1", false}, {"p", false}, {"B", true}, {"k2", false}},
         {"A", "Ak1", "p", "B", "Bk2"}},
        {"config never followed", {{"frame", false}, {"cfg", true}}, {"frame", "cfg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(merge_all(c.in), c.out);
    }
}

TEST(PacketMerger, MergesIntoAPacketSharedWithAnotherReference) {
    // A sink that took a reference to the frame must keep the frame as it was.
    struct tv_packet_merger merger;
    tv_packet_merger_init(&merger);
    AVPacket *config = make_packet("CFG", true);
    ASSERT_TRUE(tv_packet_merger_merge(&merger, config));
    AVPacket *frame = make_packet("frame", false);
    AVPacket *other = av_packet_clone(frame);
    ASSERT_TRUE(tv_packet_merger_merge(&merger, frame));
    EXPECT_EQ(std::string((const char *) frame->data, (size_t) frame->size), "CFGframe");
    EXPECT_EQ(std::string((const char *) other->data, (size_t) other->size), "frame");
    EXPECT_EQ(frame->pts, 1000);
    av_packet_free(&config);
    av_packet_free(&frame);
    av_packet_free(&other);
    tv_packet_merger_destroy(&merger);
}

}  // namespace
