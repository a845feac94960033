/*
 * Registers QML files from the resources as version 1.0 types of one import.
 */
#include "app/ui/shell/shell_block_types.h"

#include <QQmlEngine>
#include <QString>
#include <QUrl>

#include "app/ui/ui_types.h"

namespace kivovpn::app::ui {
namespace {

// Each entry is both type name and file name: "Icon" loads qrc:/kivovpn/ui/shell/Icon.qml.
constexpr const char* kBlocks[] = {
    "Icon",      "IconButton",     "PageLayout",     "NoticeCard",   "NavItem",
    "KivoBrand", "SidebarCaption", "SidebarDivider", "SidebarPanel", "SnackBarHost",
};

QUrl BlockUrl(const char* name) {
  return QUrl(QStringLiteral("qrc:/kivovpn/ui/shell/%1.qml").arg(QLatin1String(name)));
}

}  // namespace

void RegisterShellBlocks() {
  for (const char* block : kBlocks) qmlRegisterType(BlockUrl(block), kUiImportUri, 1, 0, block);
  qmlRegisterSingletonType(BlockUrl("SidebarPalette"), kUiImportUri, 1, 0, "SidebarPalette");
}

}  // namespace kivovpn::app::ui
