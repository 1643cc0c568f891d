/*
 * Compares two configurations field by field and sorts the differences by what has to react to
 * them.
 */
#include "ConfigChanges.h"

#include <cstring>

#include "AppConfig.h"

namespace {

bool Differ(const char* a, const char* b) { return std::strcmp(a, b) != 0; }

}  // namespace

// One field can set several flags: a new InterfaceIP sets interface, streamDescription, critical
// and receiveGroups. A change of NetRole, ManagerName, NetBufferMode, DarkMode or RunOnStartup
// alone sets none.
ConfigChanges CompareConfigs(const AppConfig& before, const AppConfig& after) {
  ConfigChanges changes;
  changes.networkBuffer = before.RemoteBufferSize != after.RemoteBufferSize;
  changes.interface = Differ(before.InterfaceIP, after.InterfaceIP);
  const bool baseChanged = Differ(before.McastBase, after.McastBase);
  changes.streamDescription = before.SampleRate != after.SampleRate || changes.interface || baseChanged ||
                              before.OutputChannels != after.OutputChannels ||
                              before.TxEnable != after.TxEnable;
  // Whatever alters the stream description is critical too.
  changes.critical = changes.streamDescription || before.BufferSize != after.BufferSize ||
                     before.InputChannels != after.InputChannels || Differ(before.Owner, after.Owner);
  changes.receiveGroups = changes.interface || baseChanged || before.InputChannels != after.InputChannels;
  return changes;
}

bool IsOwnedWithBase(const AppConfig& cfg) {
  return std::strcmp(cfg.NetRole, "owned") == 0 && cfg.McastBase[0] != '\0';
}
