/*
 * Owns the engine made from a project and fits its root item into a window. When creation gives no
 * engine, engine() and view() return null and AttachToWindow does nothing.
 */
#include "windows/runner/engine/public/view_controller.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "windows/runner/engine/quick_engine.h"

namespace kivovpn::engine {

ViewController::ViewController(int width, int height, const EngineProject& project)
    : engine_(QuickEngine::Create(width, height, project)) {}

ViewController::~ViewController() = default;

Engine* ViewController::engine() { return engine_.get(); }

QQuickItem* ViewController::view() { return engine_ ? &engine_->root_item() : nullptr; }

void ViewController::AttachToWindow(QQuickWindow& window) {
  QQuickItem* root = view();
  if (!root) return;
  QQuickItem* content = window.contentItem();
  root->setParentItem(content);
  const auto fit = [root, content] { root->setSize(content->size()); };
  fit();
  // With root as the context object, Qt drops the connection when root is destroyed, so `fit`
  // never runs on a dead item.
  QObject::connect(content, &QQuickItem::widthChanged, root, fit);
  QObject::connect(content, &QQuickItem::heightChanged, root, fit);
  root->setFocus(true);
}

}  // namespace kivovpn::engine
