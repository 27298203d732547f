// The connector view of the tester's live pins. A component of its own, so
// that only it is drawn again with each key report, not the tab around it.

import { useLivePins } from '../device/DeviceProvider';
import { Db25Connector } from './Db25Connector';

export function LiveDb25Connector() {
  return <Db25Connector states={useLivePins()} />;
}
