// The local-folder provider in the conformance suite: its account is a folder of this machine.
#include "api/localfs/apilocalfile.h"
#include "api/provider_conformance.h"

namespace qv::test {
namespace {

INSTANTIATE_TEST_SUITE_P(LocalFolder, ProviderConformance,
                         ::testing::Values(ProviderFixture{
                             "LocalFolder",
                             [](const std::filesystem::path& top) -> std::unique_ptr<ConformanceAccount> {
                               return std::make_unique<FolderAccount>(top, std::make_shared<LocalFsAPI>(top.string()));
                             },
                             {}}),
                         fixture_name);

}  // namespace
}  // namespace qv::test
