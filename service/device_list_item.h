// The device object behind an item of a device list box (DevListBox): stored in
// the item's data, and only handed out while the controller still holds it.
#pragma once

#include <algorithm>
#include <cstdint>

#include <QListWidget>
#include <QVariant>

#include "device/hid_controller.h"

namespace korvex {

inline constexpr int kDeviceItemRole = Qt::UserRole;

inline void AttachDevice(QListWidgetItem &item, HidDevice *dev)
{
    item.setData(kDeviceItemRole, QVariant::fromValue(quintptr(dev)));
}

// The device of the selected item, or nullptr when the list is empty, nothing is
// selected, the item carries no device or the controller no longer holds it.
inline HidDevice *SelectedListDevice(const QListWidget *list, const HidController *ctl)
{
    if (!list || !ctl || list->count() == 0)
        return nullptr;
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    const auto raw = selected.constFirst()->data(kDeviceItemRole).value<quintptr>();
    if (raw == 0)
        return nullptr;
    const std::vector<HidDevice *> devices = ctl->Devices();
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [raw](HidDevice *d) { return quintptr(d) == raw; });
    return it == devices.end() ? nullptr : *it;
}

} // namespace korvex
