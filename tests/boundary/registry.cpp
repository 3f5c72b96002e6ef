/*
 * Walks libavcodec's codec list through av_codec_next and returns the records, or their names with
 * "(null)" for a missing one.
 */
#include "registry.h"

#include <gtest/gtest.h>

namespace boundary {

std::vector<const AVCodec *> registry() {
    std::vector<const AVCodec *> records;
    for (AVCodec *c = av_codec_next(nullptr); c != nullptr; c = av_codec_next(c)) {
        records.push_back(c);
        // The check follows the push: 64 records pass, the 65th fails.
        if (records.size() > kLongestRegistry) {
            ADD_FAILURE() << "the registry does not end: a record links back into the list";
            break;
        }
    }
    return records;
}

std::vector<std::string> registry_names() {
    std::vector<std::string> names;
    for (const AVCodec *c : registry()) names.emplace_back(c->name != nullptr ? c->name : "(null)");
    return names;
}

}  // namespace boundary
