#include <gtest/gtest.h>

#include "api/guangya/guangya_http_clients.h"
#include "net/http_client.h"

namespace qv {
namespace {

CloudAPIProxyInfo http_proxy(std::string host, std::uint16_t port) {
  CloudAPIProxyInfo p;
  p.proxy_type = ProxyType::Http;
  p.proxy_host = std::move(host);
  p.proxy_port = port;
  return p;
}

class GuangyaHttpClients : public ::testing::Test {
 protected:
  void SetUp() override { install_http_client_factory(); }
};

TEST_F(GuangyaHttpClients, AccountsWithOneApiProxyShareOneClient) {
  CloudAPIDownloaderConfig first, second, other;
  first.api_proxy = second.api_proxy = http_proxy("127.0.0.1", 3128);
  second.data_proxy = http_proxy("127.0.0.1", 9999);  // data settings do not choose the API client
  other.api_proxy = http_proxy("127.0.0.1", 3129);

  const auto client = guangya_api_http_client(first);
  ASSERT_TRUE(client);
  EXPECT_EQ(client, guangya_api_http_client(second));
  EXPECT_NE(client, guangya_api_http_client(other));
  EXPECT_NE(client, guangya_api_http_client(CloudAPIDownloaderConfig{}));
  // The pool keys clients by time-out and proxy; the call that builds one sets its redirects.
  EXPECT_TRUE(client->options().follow_redirects);
  EXPECT_EQ(client->options().max_redirects, 5u);
}

TEST_F(GuangyaHttpClients, DataClientWithoutProxyIsThePoolsDirectClient) {
  CloudAPIDownloaderConfig config;
  config.api_proxy = http_proxy("127.0.0.1", 3128);  // the API proxy is not used for content
  for (const bool timeout : {true, false}) {
    SCOPED_TRACE(timeout);
    const auto client = guangya_data_http_client(config, timeout);
    ASSERT_TRUE(client);
    EXPECT_EQ(client, get_shared_http_client(timeout, false, std::nullopt));
  }
  EXPECT_NE(guangya_data_http_client(config, true), guangya_data_http_client(config, false));

  config.data_proxy = http_proxy("127.0.0.1", 3130);
  EXPECT_NE(guangya_data_http_client(config, true), get_shared_http_client(true, false, std::nullopt));
}

}  // namespace
}  // namespace qv
