// A host built against a later libavcodec 53 minor (0.10's headers, whose AVCodec appends
// encode2) meeting the records of a module built against 0.9's layout: everything the host's
// AVCodec holds beyond the module's record must read as null.
#include <gtest/gtest.h>

#include <string.h>

#include "registry.h"
#include "support/rig.h"

namespace {

template <typename Codec>
concept HasEncode2 = requires(Codec c) { c.encode2; };
static_assert(HasEncode2<AVCodec>, "built against headers whose AVCodec has encode2");

TEST(LaterMinorHost, ReadsNullBeyondEveryRecord) {
    rig::Module module;
    ASSERT_TRUE(module.loaded());
    module.register_cuda_codec();
    module.register_nvenc_codec();

    std::vector<const AVCodec *> records = boundary::registry();
    ASSERT_EQ(records.size(), 2u);
    for (const AVCodec *c : records) {
        SCOPED_TRACE(c->name);
        EXPECT_NE(c->encode, nullptr);
        EXPECT_EQ(c->encode2, nullptr) << "a 0.10 host would call this instead of encode";
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(c);
        for (size_t at = offsetof(AVCodec, flush); at < sizeof(AVCodec); ++at)
            EXPECT_EQ(bytes[at], 0) << "byte " << at << " of the record as this host declares it";
    }
}

}  // namespace
