# Configuration files for a private system bus and a private avahi-daemon, shared by the
# integration scripts that run DNS-SD inside their own network namespaces. Source this file.

# write_bus_conf FILE SOCKET: a system bus listening only on SOCKET, open to every local user.
write_bus_conf() {
    cat >"$1" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
CONF
}

# write_avahi_conf FILE HOSTNAME INTERFACES [IPV6]: on INTERFACES only (comma-separated), IPv4
# only unless IPV6 is "yes", no wide area, no reflector.
write_avahi_conf() {
    cat >"$1" <<CONF
[server]
host-name=$2
use-ipv4=yes
use-ipv6=${4:-no}
allow-interfaces=$3
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
CONF
}
