# The peer of screen_outline.sh: the same window's tree walked with pyatspi,
# reading what the outline reads of each element (role, name, description,
# id, states, extents, actions, a text field's placeholder and text, a
# value) down to the same depth and child limits.
import sys
import pyatspi

TEXTUAL = {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_COMBO_BOX,
           pyatspi.ROLE_TERMINAL, pyatspi.ROLE_PARAGRAPH, pyatspi.ROLE_AUTOCOMPLETE}
lines = 0


def read(node):
    role = node.getRole()
    node.name, node.description, node.accessibleId
    node.getState().contains(pyatspi.STATE_FOCUSED)
    try:
        node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        pass
    try:
        action = node.queryAction()
        [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    if role == pyatspi.ROLE_PASSWORD_TEXT:
        return
    if role in TEXTUAL:
        node.getAttributes()
        try:
            node.queryText().getText(0, 4096)
        except NotImplementedError:
            pass
    else:
        try:
            node.queryValue().currentValue
        except NotImplementedError:
            pass


def walk(node, depth):
    global lines
    read(node)
    lines += 1
    if depth > 12:
        return
    for i in range(min(node.childCount, 500)):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1)


pid, title = int(sys.argv[1]), sys.argv[2]
desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.get_process_id() == pid:
        for j in range(app.childCount):
            window = app.getChildAtIndex(j)
            if window.name == title:
                walk(window, 0)
print(lines, "elements")
