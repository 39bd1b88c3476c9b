#include "PortBoxMenu.h"

#include <QLineEdit>
#include <QMenu>

#include <vector>

namespace PortBoxMenu {

namespace {

// The sections of one box, kept as a child of it so that they go with it.
class Sections final : public QObject
{
public:
    explicit Sections(QLineEdit *box) : QObject(box)
    {
        setObjectName(QStringLiteral("portBoxMenuSections"));
        box->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(box, &QWidget::customContextMenuRequested, this, [this, box](const QPoint &at) {
            QMenu *menu = box->createStandardContextMenu();
            menu->setObjectName(menuName.isEmpty() ? box->objectName() + QStringLiteral("Menu") : menuName);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            for (const auto &fill : fills)
                fill(menu);
            menu->popup(box->mapToGlobal(at));
        });
    }
    std::vector<std::function<void(QMenu *)>> fills;
    QString menuName;
};

} // namespace

void addSection(QLineEdit *portBox, std::function<void(QMenu *)> fill, const char *menuName)
{
    auto *sections = portBox->findChild<Sections *>(QStringLiteral("portBoxMenuSections"), Qt::FindDirectChildrenOnly);
    if (!sections)
        sections = new Sections(portBox);
    if (menuName && sections->menuName.isEmpty())
        sections->menuName = QString::fromLatin1(menuName);
    sections->fills.push_back(std::move(fill));
}

} // namespace PortBoxMenu
