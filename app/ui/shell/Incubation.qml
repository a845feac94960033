import QtQuick

// Makes one object at a time from a component and owns the incubator while the object is made:
// `ready` hands the object over once whole. Asking for the next object, or `drop()`, leaves the one
// still being made unseen: it is destroyed as soon as it is whole. Whatever is still being made is
// finished and destroyed with this helper.
QtObject {
    id: incubation

    // The caller's key of the object being made (the section of a page, ...); undefined while
    // nothing is being made.
    property var key
    // The incubator of the object being made, and those dropped but still running.
    property var current: null
    property var dropped: []

    signal ready(object: QtObject, key: var)

    // `mode`: Qt.Asynchronous makes the object over the engine's slices; Qt.Synchronous makes it
    // at once, or, when called while another object is being made asynchronously, within that
    // one's slices, which then ends only with it.
    function make(component: Component, parent: QtObject, properties: var, mode: int, key: var) {
        drop();
        const incubator = component.incubateObject(parent, properties, mode);
        if (incubator.status !== Component.Loading) {
            if (incubator.status === Component.Ready)
                ready(incubator.object, key);
            return;
        }
        incubation.current = incubator;
        incubation.key = key;
        incubator.onStatusChanged = status => {
            if (incubation.current !== incubator)
                return;
            incubation.current = null;
            incubation.key = undefined;
            if (status === Component.Ready)
                incubation.ready(incubator.object, key);
        };
    }

    function drop() {
        const incubator = current;
        if (incubator === null)
            return;
        current = null;
        key = undefined;
        dropped = dropped.concat([incubator]);
        incubator.onStatusChanged = status => {
            incubation.dropped = incubation.dropped.filter(other => other !== incubator);
            if (status === Component.Ready)
                incubator.object.destroy();
        };
    }

    // Made at once rather than left half made, since the owner goes; each drop destroys its own.
    Component.onDestruction: {
        drop();
        for (const incubator of dropped.slice())
            incubator.forceCompletion();
    }
}
