// The dialog Start shows where the bench's settings ask for the operator: one
// line for a name or a badge, typed, or scanned by a barcode reader that acts
// as a keyboard (it types the badge, then Enter, which accepts). An empty
// line is not taken.
#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLineEdit;

namespace korvex::stationui {

class OperatorDialog final : public QDialog {
    Q_OBJECT
public:
    // current: the operator of the last run, offered again (selected, so a
    // scan replaces it).
    explicit OperatorDialog(const QString &current, QWidget *parent = nullptr);
    // The name as given, without the spaces around it.
    QString operatorName() const;
    QLineEdit *line() const { return line_; }

    void accept() override;

private:
    void update();

    QLineEdit *line_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
};

} // namespace korvex::stationui
