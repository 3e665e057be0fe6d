// metrics.h — the link-count gauge "vornd_connctrl_objs" on the process registry.
//
// RegisterConnCtrlGauge registers it once per process (later calls change nothing); every update
// before that is skipped. Safe from any task.
#pragma once

namespace vorn::node {

void RegisterConnCtrlGauge();

namespace gauge {
void Set(double v);
void Inc();
void Dec();
// Value reads the gauge (0 before registration).
[[nodiscard]] double Value();
}  // namespace gauge

}  // namespace vorn::node
