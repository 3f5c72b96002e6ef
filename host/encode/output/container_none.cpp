// A build on the libavcodec stand-in, which has no libavformat: Annex-B only.
#include "failure.h"
#include "output/output.h"

bool containers_built() { return false; }

std::unique_ptr<PacketSink> open_container(OutputKind kind, const std::string &, const StreamInfo &) {
    throw Failure(std::string("this velostra-encode cannot write ") + output_kind_name(kind) + " files.");
}
