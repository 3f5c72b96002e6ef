/*
 * Covers the process-wide codec list: avcodec_register appends to it, while av_codec_next and
 * avcodec_find_encoder_by_name read it. The records come from make_codec, and each one counts the
 * calls to its static initialiser and keeps the argument it got. The first test needs an empty
 * list, because it checks the head itself. The second notes the tail before registering, so it
 * also works behind records that are already there.
 */
#include <gtest/gtest.h>

#include "fake_codec.h"

namespace lavc53_test {
namespace {

TEST(Lavc53Registry, AppendsAtTheTailInRegistrationOrder) {
    // A null argument asks for the head, so null coming back means an empty list. The head checks
    // below hold only from that state.
    ASSERT_EQ(av_codec_next(nullptr), nullptr) << "each test runs in a fresh process";
    FakeCodec &a = make_codec({.name = "reg-a"});
    FakeCodec &b = make_codec({.name = "reg-b", .staticInit = true});
    FakeCodec &c = make_codec({.name = "reg-c", .staticInit = true});
    // Stale links from a record's static definition must not survive registration.
    a.codec.next = &c.codec;
    // Together the two links form a cycle, a to c and back to a. Had registration kept them, the
    // walk would skip b or never reach a null end.
    c.codec.next = &a.codec;

    avcodec_register(&a.codec);
    EXPECT_EQ(av_codec_next(nullptr), &a.codec);
    // Has to be read before b is registered: appending b sets this link, which would hide a stale
    // one.
    EXPECT_EQ(a.codec.next, nullptr);
    avcodec_register(&b.codec);
    avcodec_register(&c.codec);

    EXPECT_EQ(av_codec_next(nullptr), &a.codec) << "the head stays the first registered";
    EXPECT_EQ(av_codec_next(&a.codec), &b.codec);
    EXPECT_EQ(av_codec_next(&b.codec), &c.codec);
    EXPECT_EQ(av_codec_next(&c.codec), nullptr);

    EXPECT_EQ(a.staticInitCalls, 0);
    EXPECT_EQ(b.staticInitCalls, 1);
    EXPECT_EQ(b.staticInitArg, &b.codec);
    EXPECT_EQ(c.staticInitCalls, 1);
    EXPECT_EQ(c.staticInitArg, &c.codec);
}

TEST(Lavc53Registry, FindEncoderByName) {
    // A decoder-only record ahead of the encoder of the same name, and two encoders that
    // share a name: lookup walks from the head and skips records without encode.
    AVCodec *before = registry_tail();
    FakeCodec &decoderOnly = make_codec({.name = "find-dup", .encoder = false});
    FakeCodec &first = make_codec({.name = "find-dup"});
    FakeCodec &second = make_codec({.name = "find-dup"});
    FakeCodec &lone = make_codec({.name = "find-lone"});
    FakeCodec &onlyDecoder = make_codec({.name = "find-decoder", .encoder = false});
    // The array order is the list order, and the table rests on it: a search for "find-dup" passes
    // decoderOnly, returns first and never gets to second.
    for (FakeCodec *f : {&decoderOnly, &first, &second, &lone, &onlyDecoder}) avcodec_register(&f->codec);
    // With an empty list there is no old tail to follow, so the first new record must be the head
    // instead.
    ASSERT_EQ(before ? before->next : av_codec_next(nullptr), &decoderOnly.codec);

    struct Row {
        const char *name;
        AVCodec *expected;
    } rows[] = {
        {nullptr, nullptr},
        {"find-dup", &first.codec},
        {"find-lone", &lone.codec},
        {"find-decoder", nullptr},
        {"FIND-LONE", nullptr},
        {"Find-lone", nullptr},
        {"find-lon", nullptr},
        {"find-lone ", nullptr},
        {"", nullptr},
        {"absent", nullptr},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(avcodec_find_encoder_by_name(row.name), row.expected)
            << "name: " << testing::PrintToString(row.name);
    }
    (void)second;
}

}  // namespace
}  // namespace lavc53_test
