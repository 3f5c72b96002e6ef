// What avcodec_alloc_context3 and the frame calls hand out before anyone touches them.
#include <gtest/gtest.h>

#include <string.h>

#include "fake_codec.h"

namespace lavc53_test {
namespace {

TEST(Lavc53Frame, GetFrameDefaultsResetsAFrameInPlace) {
    // A host embeds frames in its own records: { pointer, int, AVFrame, pointer }.
    struct HostRecord {
        void *before;
        int tag;
        AVFrame frame;
        void *after;
    } record;
    memset(&record, 0xA5, sizeof record);
    HostRecord untouched = record;

    avcodec_get_frame_defaults(&record.frame);
    AVFrame expected = expected_frame();
    long at = first_difference(&record.frame, &expected, sizeof expected);
    EXPECT_EQ(at, -1) << "first differing byte at offset " << at;
    EXPECT_EQ(memcmp(&record.before, &untouched.before, sizeof record.before), 0);
    EXPECT_EQ(record.tag, untouched.tag);
    EXPECT_EQ(memcmp(&record.after, &untouched.after, sizeof record.after), 0);
}

}  // namespace
}  // namespace lavc53_test
