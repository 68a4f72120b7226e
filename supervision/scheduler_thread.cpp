// Placeholder until the scheduler lands.
#include "scheduler_thread.h"

void SchedulerThread::execute() {
    (void)m_pCore;
    while (!get_signaled()) relax(100);
}
