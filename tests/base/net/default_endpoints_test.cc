#include "base/net/default_endpoints.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "support/vexo_strings.h"

namespace {

using vexo::test::Text;

struct Getter {
  const char* name;
  vexo::strutf8 (*get)();
  const char* built_in;
  const char* configured;
};

// Built-in values reach no one: reserved ".example" names and documentation
// addresses. A deployment's values replace them.
TEST(DefaultEndpoints, BuiltInAndConfiguredValues) {
  const Getter getters[] = {
      {"main", GetDefaultMainDomain, "vexortc.example", "corp.test"},
      {"cloud", GetDefaultCloudBaseDomain, "vexocloud.example", "cloud.test"},
      {"init", GetDefaultInitDomain, "init.vexortc.example", "init.corp.test"},
      {"init us", GetDefaultInitDomainUS, "init-us.vexortc.example", "init-us.corp.test"},
      {"flexible", GetDefaultFlexibleDomain, "flexible.vexortc.example", "flexible.corp.test"},
      {"flexible us", GetDefaultFlexibleDomainUS, "flexible-us.vexortc.example",
       "flexible-us.corp.test"},
      {"access hub", GetDefaultAccessHubDomain, "accesshub-global.vexortc.example",
       "accesshub-global.corp.test"},
      {"flexible ip", GetDefaultFlexibleIp, "192.0.2.10", "10.0.0.1"},
      {"flexible ip us", GetDefaultFlexibleIpUS, "198.51.100.10", "10.0.0.2"},
      {"ns ip 1", GetDefaultNameServiceIp1, "192.0.2.21", "10.0.0.3"},
      {"ns ip 2", GetDefaultNameServiceIp2, "192.0.2.22", "10.0.0.4"},
      {"ns ip us 1", GetDefaultNameServiceIpUS1, "198.51.100.21", "10.0.0.5"},
      {"ns ip us 2", GetDefaultNameServiceIpUS2, "198.51.100.22", "10.0.0.6"},
      {"hub ip 1", GetDefaultAccessHubIp1, "192.0.2.31", "10.0.0.7"},
      {"hub ip 2", GetDefaultAccessHubIp2, "192.0.2.32", "10.0.0.8"},
      {"hub ip us 1", GetDefaultAccessHubIpUS1, "198.51.100.31", "10.0.0.9"},
      {"hub ip us 2", GetDefaultAccessHubIpUS2, "198.51.100.32", "255.255.255.255"},
  };
  const DefaultEndpointValues built_in = GetDefaultEndpointValues();
  for (const auto& g : getters) EXPECT_EQ(Text(g.get()), g.built_in) << g.name;

  DefaultEndpointValues values;
  values.main_domain_label = "corp";
  values.main_domain_tld = "test";
  values.cloud_domain_label = "cloud";
  values.cloud_domain_tld = "test";
  DefaultEndpointValues::IPv4* ips[] = {&values.flexible_ip,         &values.flexible_ip_us,
                                        &values.name_service_ip1,    &values.name_service_ip2,
                                        &values.name_service_ip_us1, &values.name_service_ip_us2,
                                        &values.access_hub_ip1,      &values.access_hub_ip2,
                                        &values.access_hub_ip_us1,   &values.access_hub_ip_us2};
  uint8_t n = 1;
  for (auto* ip : ips) *ip = {10, 0, 0, n++};
  values.access_hub_ip_us2 = {255, 255, 255, 255};
  SetDefaultEndpointValues(values);
  for (const auto& g : getters) {
    vexo::strutf8 first = g.get();
    vexo::strutf8 second = g.get();
    EXPECT_NE(first.data(), second.data()) << g.name;  // a fresh string each time
    EXPECT_EQ(Text(first), g.configured) << g.name;
  }
  SetDefaultEndpointValues(built_in);

  // The address getters give dotted-decimal IPv4 texts.
  for (const auto& g : getters) {
    std::string text = Text(g.get());
    if (text.find_first_not_of("0123456789.") != std::string::npos) continue;
    in_addr addr;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &addr), 1) << text;
  }
}

}  // namespace
