/*
 * Builds the paths, file texts and command line that deploy writes or runs and that undeploy
 * removes: the machine configuration JSON, the daemon's systemd unit and its drop-in, the certbot
 * command and the certbot renewal hook. Each function is pure apart from reading the shared
 * constants PATH, SERVICES_DIR and CERTIFICATE_CHAIN in kovrin::commons, so moving those moves
 * every path here. Nothing here quotes or checks its input: certbot_line takes the address as
 * given, and machine_configuration_text only refuses text that the JSON library cannot dump.
 */
#include "deployment/machine_files.h"

#include <nlohmann/json.hpp>

#include "foundations/commons.h"
#include "instances/unit_file.h"

namespace kovrin::deployment {

// A reference, not a copy, so this name and kovrin::commons::CERTIFICATE_CHAIN are one string that
// routine_deploy checks after certbot runs.
const std::string& CERTIFICATE_CHAIN = kovrin::commons::CERTIFICATE_CHAIN;
// hook_failure creates the hook's directory by cutting this path at its last '/', so it must hold
// a directory part; undeploy removes only this file and leaves that directory in place.
const std::string RENEWAL_HOOK = "/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr";

// PATH must end in '/', since nothing is inserted between it and the file name; the tests expect
// "/etc/kovrin-ng/configuration.json".
std::string machine_configuration_file() { return kovrin::commons::PATH + "configuration.json"; }

std::string machine_configuration_text(const std::string& address, const std::string& device,
                                       const std::string& os, std::string& text) {
    // An initializer list of key/value pairs makes an object, and nlohmann::json's default object
    // keeps its keys sorted, so the dump is always address, device, os: here the alphabetical
    // order and the wanted order coincide.
    nlohmann::json j = {{"address", address}, {"device", device}, {"os", os}};
    // dump() with default arguments throws type_error on text that is not valid UTF-8; `text` is
    // assigned only after dump returns, so a failure leaves the caller's string untouched.
    try {
        text = j.dump();
    } catch (const nlohmann::json::type_error& e) {
        return "Can't write the machine configuration file \"" + machine_configuration_file() +
               "\"\r" + e.what();
    }
    return "";
}

// Like PATH, SERVICES_DIR must end in '/'; the drop-in directory below is this file name plus
// ".d", which is how systemd links a drop-in to its unit.
std::string daemon_unit_file() { return kovrin::commons::SERVICES_DIR + "kovrin-cfr.service"; }

// Built by the same helper as the instances' units; the tests expect Type=idle, KillMode=process,
// Restart=always and the working directory PATH.
std::string daemon_unit_text() {
    return kovrin::instances::service_unit_text(
        "Kovrin Configurator Daemon", "/usr/bin/zq-configurator run", kovrin::commons::PATH);
}

std::string daemon_dropin_directory() {
    return kovrin::commons::SERVICES_DIR + "kovrin-cfr.service.d";
}

std::string daemon_dropin_file() { return daemon_dropin_directory() + "/zq-configurator.conf"; }

// Under ProtectSystem=full, /usr and /etc are read-only to the service, so ReadWritePaths reopens
// the configuration directory and the unit directory. Type=notify and WatchdogSec require the
// daemon to report readiness and send watchdog pings.
std::string daemon_dropin_text() {
    // The README's operator notes say why each line is here.
    return "# Written by zq-configurator deploy, removed by undeploy.\n"
           "[Unit]\n"
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=5\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           "ExecReload=/bin/sh -c 'kill -HUP $MAINPID'\n"
           "WatchdogSec=30\n"
           "UMask=0077\n"
           "ProtectSystem=full\n"
           "ReadWritePaths=/etc/kovrin-ng /usr/lib/systemd/system\n"
           "CacheDirectory=kovrin-ng\n"
           "CacheDirectoryMode=0700\n"
           "ProtectHome=yes\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "NoNewPrivileges=yes\n"
           "RestrictSUIDSGID=yes\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SETUID CAP_SETGID "
           "CAP_AUDIT_WRITE CAP_DAC_OVERRIDE CAP_CHOWN CAP_FOWNER CAP_KILL\n";
}

// The address is appended with no quoting, so a shell character in it would reach a root shell;
// routine_deploy validates it as a host without a port before calling this.
std::string certbot_line(const std::string& address) {
    return "sudo certbot certonly --agree-tos --register-unsafely-without-email --standalone "
           "--cert-name kovrin --non-interactive -d " +
           address;
}

// RENEWED_LINEAGE is set by certbot to the renewed lineage's directory; when it is unset, the
// ":-kovrin" default makes the test pass, so a run by hand still signals. Any other certificate
// makes the script exit 0, which certbot counts as success.
std::string renewal_hook_text() {
    return "#!/bin/sh\n"
           "# Installed by zq-configurator deploy, removed by undeploy. certbot runs it\n"
           "# after renewing a certificate: the configurator daemon then loads the\n"
           "# renewed \"kovrin\" certificate without a restart. Only the main process\n"
           "# gets the signal.\n"
           "[ \"$(basename \"${RENEWED_LINEAGE:-kovrin}\")\" = kovrin ] || exit 0\n"
           "exec systemctl kill --kill-whom=main -s HUP kovrin-cfr\n";
}

}  // namespace kovrin::deployment
