// Runs of copies of one particle in an id array.
#ifndef TAVRIN_WRITE_RUN_H
#define TAVRIN_WRITE_RUN_H

// Writes n copies of particle k at ids, where room ids are free (n <= room).
// Runs of a few copies, of unpredictable length, cost a mispredicted branch
// apiece when written one by one; so while there is room, four copies are
// written whatever n is, and the next run overwrites those beyond it.
inline void write_run(int *ids, int room, int n, int k) {
    int t = 0;
    if (room >= 4) {
        ids[0] = ids[1] = ids[2] = ids[3] = k;
        t = 4;
    }
    for (; t < n; t++) ids[t] = k;
}

#endif
