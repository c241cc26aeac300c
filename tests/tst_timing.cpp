#include <QtTest>

#include "util/timing.h"

class TestTiming : public QObject {
    Q_OBJECT
private slots:
    void scaleShortensEveryLimit() {
        QCOMPARE(Timing::ms(60000), 60000);
        Timing::setScale(0.01);
        QCOMPARE(Timing::ms(60000), 600);
        QCOMPARE(Timing::ms(10),
                 1);  // never zero: a zero timer would fire before the event it waits for
        Timing::setScale(1.0);
    }
};

QTEST_GUILESS_MAIN(TestTiming)
#include "tst_timing.moc"
