#pragma once
// The fake service's data as JSON, for the commands of the native fake service
// (fake_service_main.cpp) that the Windows build's FakeService sends it
// (fake_service_windows.cpp). Bytes travel as Base64; a package's pieces travel as its content.
#include "core/json.h"
#include "support/fake_service.h"

namespace kestrova::test {

Json PackageToWire(const FakePackage& package);
FakePackage PackageFromWire(const Json& j);

Json FaultToWire(const Fault& fault);
Fault FaultFromWire(const Json& j);

Json DownloadFaultToWire(const DownloadFault& fault);
DownloadFault DownloadFaultFromWire(const Json& j);

Json ComponentToWire(const FakeComponent& component);
FakeComponent ComponentFromWire(const Json& j);

Json RequestToWire(const LoggedRequest& request);
LoggedRequest RequestFromWire(const Json& j);

Json AccountToWire(const FakeAccount& account);
FakeAccount AccountFromWire(const Json& j);

Json TokensToWire(const FakeTokens& tokens);
FakeTokens TokensFromWire(const Json& j);

}  // namespace kestrova::test
