/*
 * Builds the operator prompt and keeps its Start button in step with the text. Each edit enables
 * or disables the button by the trimmed name, and accepting checks that same name again, so a
 * blank line closes the dialog by neither way.
 */
#include "stationui/operator_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace korvex::stationui {

namespace {

constexpr int kMaxOperatorChars = 200; // a name or a badge; a stuck scanner stops here

} // namespace

OperatorDialog::OperatorDialog(const QString &current, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Operator"));
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QStringLiteral("&Operator name or badge (type it or scan it):"), this);
    line_ = new QLineEdit(current, this);
    line_->setMaxLength(kMaxOperatorChars);
    line_->setAccessibleName(QStringLiteral("Operator name or badge"));
    line_->selectAll();
    label->setBuddy(line_);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons_->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Start"));
    buttons_->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons_, &QDialogButtonBox::accepted, this, &OperatorDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &OperatorDialog::reject);
    // The signal's text argument is dropped, as the slot takes none and reads the line itself.
    connect(line_, &QLineEdit::textChanged, this, &OperatorDialog::update);
    layout->addWidget(label);
    layout->addWidget(line_);
    layout->addWidget(buttons_);
    // The initial text was set before the connection, so the button's first state is set here.
    update();
}

QString OperatorDialog::operatorName() const { return line_->text().trimmed(); }

// Enter (the scanner's last key) comes here too: an empty name is not taken.
void OperatorDialog::accept()
{
    if (operatorName().isEmpty())
        return;
    QDialog::accept();
}

// Hides QWidget::update(): calling it on this class schedules no repaint.
void OperatorDialog::update()
{
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!operatorName().isEmpty());
}

} // namespace korvex::stationui
