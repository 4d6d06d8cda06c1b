// The remote-behaving folder provider of the end-to-end tests in the conformance suite: it
// must pass what every remote provider passes, or its end-to-end results would mean nothing.
// Its partial upload files count as content: one left behind is a fault.
#include "api/provider_conformance.h"
#include "support/remote_folder_provider.h"

namespace qv::test {
namespace {

INSTANTIATE_TEST_SUITE_P(RemoteFolder, ProviderConformance,
                         ::testing::Values(ProviderFixture{
                             "RemoteFolder",
                             [](const std::filesystem::path& top) -> std::unique_ptr<ConformanceAccount> {
                               return std::make_unique<FolderAccount>(
                                   top, std::make_shared<RemoteFolderProvider>(top, "conformance"));
                             },
                             {}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
