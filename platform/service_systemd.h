// The systemd backend of the service manager (see platform/service_manager.h): a
// service is the unit /etc/systemd/system/NAME.service, Type=notify, run as the
// system user "orvalline" and controlled through systemctl. Used only with the system
// layout on a host run by systemd.
#ifndef ORVALLINE_PLATFORM_SERVICE_SYSTEMD_H_
#define ORVALLINE_PLATFORM_SERVICE_SYSTEMD_H_

#include <string>
#include <string_view>

#include "platform/service_manager.h"

namespace orv::platform::systemd {

inline constexpr char kUnitFolder[] = "/etc/systemd/system/";
inline constexpr char kServiceUser[] = "orvalline";

// The unit file text of a service: Type=notify under its own user, with the
// sandboxing options the server's needs allow (see the .cpp).
std::string UnitFileText(const ServiceConfig& config);

bool OpenServiceManager();
bool CreateService(const ServiceConfig& config);
bool OpenService(std::string_view name);
bool QueryServiceConfig(std::string_view name, ServiceConfig* config);
bool StartService(std::string_view name);
bool ControlServiceStop(std::string_view name, ServiceStatus* status);
bool QueryServiceStatus(std::string_view name, ServiceStatus* status);
bool DeleteService(std::string_view name);

}  // namespace orv::platform::systemd

#endif  // ORVALLINE_PLATFORM_SERVICE_SYSTEMD_H_
